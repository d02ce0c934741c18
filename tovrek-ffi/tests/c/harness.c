#include "harness.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int harness_failures = 0;

static const uint8_t kEntropy[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                     17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
static const uint8_t kMediaSeed[32] = {101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111,
                                       112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122,
                                       123, 124, 125, 126, 127, 128, 129, 130, 131, 132};
static const char kBind[] = "127.0.0.1:5060";

void harness_fail(const char* file, int line, const char* what) {
  ++harness_failures;
  fprintf(stderr, "%s:%d: check failed: %s (last error: %s)\n", file, line, what, harness_last_error());
}

TovrekStackConfig harness_config(HarnessEvents* events) {
  TovrekStackConfig config;
  memset(&config, 0, sizeof config);
  config.size = sizeof config;
  config.event_callback = harness_record_event;
  config.event_user_data = events;
  config.transport = TOVREK_TRANSPORT_UDP;
  config.bind_address = kBind;
  config.bind_address_len = strlen(kBind);
  config.entropy = kEntropy;
  config.entropy_len = sizeof kEntropy;
  config.media_seed = kMediaSeed;
  config.media_seed_len = sizeof kMediaSeed;
  return config;
}

void harness_record_event(const TovrekEvent* event, void* user_data) {
  HarnessEvents* events = (HarnessEvents*)user_data;
  if (events == NULL || events->count >= HARNESS_MAX_EVENTS) return;
  HarnessEvent* e = &events->events[events->count++];
  e->kind = event->kind;
  e->size = event->size;
  e->stack = event->stack;
}

void harness_record_line(const TovrekLogRecord* record, void* user_data) {
  HarnessLog* log = (HarnessLog*)user_data;
  if (log->count >= HARNESS_MAX_LINES) return;
  HarnessLine* line = &log->lines[log->count++];
  line->level = record->level;
  line->stack = record->stack;
  size_t t = record->target_len < sizeof line->target - 1 ? record->target_len : sizeof line->target - 1;
  memcpy(line->target, record->target, t);
  line->target[t] = '\0';
  size_t m = record->message_len < sizeof line->message - 1 ? record->message_len : sizeof line->message - 1;
  memcpy(line->message, record->message, m);
  line->message[m] = '\0';
}

const char* harness_last_error(void) {
  static char text[4096];
  if (tovrek_last_error_message(text, sizeof text, NULL) != TOVREK_STATUS_OK) return "<too long>";
  return text;
}

TovrekPollResult harness_poll(TovrekHandle stack, uint64_t now_ms) {
  TovrekPollResult result;
  memset(&result, 0, sizeof result);
  result.size = sizeof result;
  CHECK_STATUS(tovrek_stack_poll(stack, now_ms, &result), TOVREK_STATUS_OK);
  return result;
}

char* harness_state_text(TovrekHandle stack) {
  size_t needed = 0;
  CHECK_STATUS(tovrek_stack_state_text(stack, NULL, 0, &needed), TOVREK_STATUS_BUFFER_TOO_SMALL);
  char* text = (char*)calloc(needed, 1);
  CHECK_STATUS(tovrek_stack_state_text(stack, text, needed, NULL), TOVREK_STATUS_OK);
  return text;
}

int harness_contains(const char* text, const char* part) { return text != NULL && strstr(text, part) != NULL; }
