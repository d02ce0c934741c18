/* The header exports and the stack settings through the C ABI alone: a host
 * reading fields of a message it holds, and what its stack reports. */
#include <stdio.h>
#include <string.h>

#include "harness.h"

/* Via stands on two lines, the first in its compact form "v", and the doubled comma in Accept
   makes an empty element. */
static const char kMessage[] =
    "INVITE sip:bob@example.com SIP/2.0\r\n"
    "v: SIP/2.0/UDP a.example.com;branch=z9hG4bK1\r\n"
    "Via: SIP/2.0/UDP b.example.com;branch=z9hG4bK2\r\n"
    "Accept: application/sdp, text/plain,, application/pidf+xml\r\n"
    "Content-Length: 0\r\n\r\n";

static void test_header_exports(void) {
  const uint8_t* m = (const uint8_t*)kMessage;
  size_t len = strlen(kMessage), offset = 0, value_len = 0, count = 0;
  /* The name matches in any case and the compact form counts too, so "VIA" finds both lines. */
  CHECK_STATUS(tovrek_message_header_count(m, len, "VIA", 3, &count), TOVREK_STATUS_OK);
  CHECK(count == 2);
  CHECK_STATUS(tovrek_message_header(m, len, "via", 3, 1, &offset, &value_len), TOVREK_STATUS_OK);
  /* Index 1 is the second line. The 41 bytes leave out the space after the colon and the line
     ending. */
  CHECK(value_len == 41 && memcmp(kMessage + offset, "SIP/2.0/UDP b.example.com;branch=z9hG4bK2", 41) == 0);
  /* Indexes start at 0, so 2 is the first one past two lines. */
  CHECK_STATUS(tovrek_message_header(m, len, "Via", 3, 2, &offset, &value_len), TOVREK_STATUS_INVALID_ARGUMENT);
  CHECK_TEXT(harness_last_error(), "index is 2, and Via is on 2 lines");
  CHECK_STATUS(tovrek_message_header_element_count(m, len, "Accept", 6, &count), TOVREK_STATUS_OK);
  /* The empty element is counted: application/sdp, text/plain, nothing, application/pidf+xml. */
  CHECK(count == 4);
  CHECK_STATUS(tovrek_message_header_element(m, len, "Accept", 6, 2, &offset, &value_len), TOVREK_STATUS_OK);
  /* The empty element is a success with length 0, not an error, and its offset still lies in the
     message. */
  CHECK(value_len == 0 && offset <= len);
  CHECK_STATUS(tovrek_message_header(m, len, "X Y", 3, 0, &offset, &value_len), TOVREK_STATUS_INVALID_ARGUMENT);
  CHECK_TEXT(harness_last_error(), "name is \"X Y\", which is not a token and so names no header field");
  /* The message and name are null as well, so this text shows that the out pointers are checked
     first. */
  CHECK_STATUS(tovrek_message_header(NULL, 0, NULL, 0, 0, NULL, NULL), TOVREK_STATUS_INVALID_ARGUMENT);
  CHECK_TEXT(harness_last_error(), "out_offset and out_len are both required");
}

static void test_stack_settings(void) {
  HarnessEvents events;
  TovrekStackConfig config = harness_config(&events);
  TovrekHandle stack = TOVREK_HANDLE_NONE;
  TovrekStackSettings settings;
  uint32_t suites[2] = {0, 0};
  size_t count = 0;
  CHECK_STATUS(tovrek_stack_create(&config, &stack), TOVREK_STATUS_OK);
  memset(&settings, 0, sizeof settings);
  /* The size goes in before the call, since it tells the library how much room the caller has. */
  settings.size = sizeof settings;
  CHECK_STATUS(tovrek_stack_settings(stack, &settings), TOVREK_STATUS_OK);
  CHECK(settings.size == 136 && settings.transport == TOVREK_TRANSPORT_UDP && settings.retransmits == 1);
  CHECK_STATUS(tovrek_stack_srtp_suite_order(stack, suites, 2, &count), TOVREK_STATUS_OK);
  /* With no suites set by this test, this pins the default order, strongest key first. */
  CHECK(count == 2 && suites[0] == TOVREK_SRTP_SUITE_AEAD_AES_256_GCM &&
        suites[1] == TOVREK_SRTP_SUITE_AES_CM_128_HMAC_SHA1_80);
  /* The refusal leaves the stack usable, and the destroy below still succeeds. */
  CHECK_STATUS(tovrek_stack_invite_limit(stack, 0, 0), TOVREK_STATUS_INVALID_ARGUMENT);
  CHECK_TEXT(harness_last_error(), "a burst of zero would refuse every call");
  CHECK_STATUS(tovrek_stack_destroy(stack), TOVREK_STATUS_OK);
}

int main(void) {
  test_header_exports();
  test_stack_settings();
  if (harness_failures != 0) fprintf(stderr, "%d checks failed\n", harness_failures);
  return harness_failures == 0 ? 0 : 1;
}
