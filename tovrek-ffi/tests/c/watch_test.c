/* The message, presence, announcement and subscription exports from C,
 * through libtovrek.so alone, on a stack whose datagrams the test never
 * delivers: what each export answers before any peer has said anything. */
#include <stdio.h>
#include <string.h>

#include "harness.h"

/* The texts are given to the library as a pointer plus a strlen length, so the terminating null is
   not counted. */
static const char kAor[] = "sip:alice@example.com";
static const char kContact[] = "sip:alice@127.0.0.1:5060";
static const char kServer[] = "127.0.0.1:5070";
static const char kBob[] = "sip:bob@example.com";

static TovrekHandle add_account(TovrekHandle stack) {
  TovrekAccountConfig config;
  TovrekHandle account = TOVREK_HANDLE_NONE;
  /* Zeroing first leaves the fields this test does not name at 0, and size then tells the library
     which struct layout the caller was built with. The presence and watch structs below follow the
     same two steps. */
  memset(&config, 0, sizeof config);
  config.size = sizeof config;
  config.aor = kAor;
  config.aor_len = strlen(kAor);
  config.contact = kContact;
  config.contact_len = strlen(kContact);
  config.registrar_address = kServer;
  config.registrar_address_len = strlen(kServer);
  CHECK_STATUS(tovrek_account_add(stack, &config, &account), TOVREK_STATUS_OK);
  return account;
}

static void test_unanswered_requests(void) {
  HarnessEvents events;
  TovrekStackConfig config = harness_config(&events);
  TovrekHandle stack = TOVREK_HANDLE_NONE, account, sent = TOVREK_HANDLE_NONE, subscription = TOVREK_HANDLE_NONE;
  TovrekHandle announcement = TOVREK_HANDLE_NONE, call = TOVREK_HANDLE_NONE;
  TovrekSubscribeConfig watch;
  TovrekPresence presence;
  /* 99 is a value no later check expects, so the requesting check can pass only if the export
     really wrote the state. */
  uint32_t state = 99;
  size_t count = 0;
  CHECK_STATUS(tovrek_stack_create(&config, &stack), TOVREK_STATUS_OK);
  account = add_account(stack);

  /* An empty body is passed as NULL with length 0 and is accepted. The 10 is the length of
     "text/plain". */
  CHECK_STATUS(tovrek_account_message(stack, account, kBob, strlen(kBob), "text/plain", 10, NULL, 0, &sent, 0),
               TOVREK_STATUS_OK);
  CHECK(sent != TOVREK_HANDLE_NONE);

  memset(&presence, 0, sizeof presence);
  presence.size = sizeof presence;
  /* The zeroed struct has basic 0, which is neither open nor closed. Setting that one field below
     is enough to turn the refusal into OK. */
  CHECK_STATUS(tovrek_account_publish_presence(stack, account, &presence, 0), TOVREK_STATUS_INVALID_ARGUMENT);
  CHECK_TEXT(harness_last_error(), "basic is 0, and a published presence is open (1) or closed (2)");
  presence.basic = TOVREK_BASIC_OPEN;
  CHECK_STATUS(tovrek_account_publish_presence(stack, account, &presence, 0), TOVREK_STATUS_OK);
  CHECK_STATUS(tovrek_account_unpublish_presence(stack, account, 0), TOVREK_STATUS_OK);

  CHECK_STATUS(tovrek_account_announce(stack, account, kBob, strlen(kBob), &announcement, &call, 0), TOVREK_STATUS_OK);
  /* The request was made but nobody has answered, so there is an announcement handle and no call
     handle yet. */
  CHECK(announcement != TOVREK_HANDLE_NONE && call == TOVREK_HANDLE_NONE);
  CHECK_STATUS(tovrek_announcement_forget(stack, announcement), TOVREK_STATUS_OK);
  /* Forgetting works once. The handle is still recognised the second time, but the answer is
     WRONG_STATE, not OK. */
  CHECK_STATUS(tovrek_announcement_forget(stack, announcement), TOVREK_STATUS_WRONG_STATE);
  CHECK_TEXT(harness_last_error(),
             "this announcement had already been answered by a call or had already run out of time");

  memset(&watch, 0, sizeof watch);
  watch.size = sizeof watch;
  watch.target = kBob;
  watch.target_len = strlen(kBob);
  watch.package = "dialog";
  watch.package_len = 6;
  CHECK_STATUS(tovrek_account_subscribe(stack, account, &watch, &subscription, 0), TOVREK_STATUS_OK);
  CHECK_STATUS(tovrek_subscription_state(stack, subscription, &state), TOVREK_STATUS_OK);
  CHECK(state == TOVREK_SUBSCRIPTION_STATE_REQUESTING);
  /* The dialog count is refused here although the package is "dialog", so the test does not read
     count afterwards. */
  CHECK_STATUS(tovrek_subscription_dialog_count(stack, subscription, &count), TOVREK_STATUS_NOT_SUPPORTED);
  CHECK_STATUS(tovrek_subscription_end(stack, subscription, 0), TOVREK_STATUS_OK);
  /* After the end the two exports differ: reading the state still answers OK and gives 0, while
     ending again is refused as NOT_SENT. */
  CHECK_STATUS(tovrek_subscription_state(stack, subscription, &state), TOVREK_STATUS_OK);
  CHECK(state == 0);
  CHECK_STATUS(tovrek_subscription_end(stack, subscription, 0), TOVREK_STATUS_NOT_SENT);
  CHECK_TEXT(harness_last_error(), "no such subscription");
  /* The account is still on the stack here; destroying does not need it removed first. */
  CHECK_STATUS(tovrek_stack_destroy(stack), TOVREK_STATUS_OK);
}

int main(void) {
  test_unanswered_requests();
  if (harness_failures != 0) fprintf(stderr, "%d checks failed\n", harness_failures);
  /* The exit status is 1 for one or more failures, not the count itself, because POSIX keeps only
     the low eight bits: 256 failures would read as success. */
  return harness_failures == 0 ? 0 : 1;
}
