/* A host's first program: its header is the one the package installed, and
   the library it loads answers as the version it was built against. */
#include <stdio.h>
#include <string.h>

#include <tovrek.h>

/* user_data is the address of main's int, so that int has to outlive the stack that reports here.
   Kinds other than STARTED leave the count alone. */
static void count_event(const TovrekEvent* event, void* user_data) {
  if (event->kind == TOVREK_EVENT_KIND_STARTED) ++*(int*)user_data;
}

int main(void) {
  /* The check comes before any struct is passed, because the layouts and constants compiled in
     here are those of the header's ABI. */
  if (tovrek_abi_check(TOVREK_ABI_MAJOR, TOVREK_ABI_MINOR) != TOVREK_STATUS_OK) {
    fprintf(stderr, "the installed library refuses ABI %u.%u\n", TOVREK_ABI_MAJOR, TOVREK_ABI_MINOR);
    return 1;
  }
  static const uint8_t entropy[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                      17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  static const uint8_t media_seed[32] = {32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,
                                         16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  static const char bind[] = "127.0.0.1:5060";
  TovrekStackConfig config;
  /* Zeroing first leaves each field not assigned below at zero or null; size then states how long
     the struct is in this build. */
  memset(&config, 0, sizeof config);
  config.size = sizeof config;
  int started = 0;
  config.event_callback = count_event;
  config.event_user_data = &started;
  config.transport = TOVREK_TRANSPORT_UDP;
  config.bind_address = bind;
  config.bind_address_len = strlen(bind);
  config.entropy = entropy;
  config.entropy_len = sizeof entropy;
  config.media_seed = media_seed;
  config.media_seed_len = sizeof media_seed;
  TovrekHandle stack = TOVREK_HANDLE_NONE;
  if (tovrek_stack_create(&config, &stack) != TOVREK_STATUS_OK) {
    char text[256];
    /* An empty string stands in when the message cannot be fetched, so the print below never reads
       an unset buffer. */
    if (tovrek_last_error_message(text, sizeof text, NULL) != TOVREK_STATUS_OK) text[0] = '\0';
    fprintf(stderr, "tovrek_stack_create: %s\n", text);
    return 1;
  }
  TovrekPollResult result;
  memset(&result, 0, sizeof result);
  result.size = sizeof result;
  /* The status is kept rather than tested at once, so the stack is destroyed on the failing path
     too. A pass also needs started to be exactly 1: neither a missing nor a repeated start event
     will do. */
  const TovrekStatus polled = tovrek_stack_poll(stack, 0, &result);
  tovrek_stack_destroy(stack);
  if (polled != TOVREK_STATUS_OK || started != 1) {
    fprintf(stderr, "tovrek_stack_poll: %s, %d start events\n", tovrek_status_name(polled), started);
    return 1;
  }
  printf("consumer: a stack created, started, polled and destroyed through ABI %u.%u\n", TOVREK_ABI_MAJOR, TOVREK_ABI_MINOR);
  return 0;
}
