/* What the C tests of the ABI share: only tovrek.h and libtovrek.so. A valid
 * stack config, a poll loop on a virtual clock, recorders of the events and
 * log lines a stack hands out, and checks that name the failing line. */
#ifndef TOVREK_TEST_HARNESS_H
#define TOVREK_TEST_HARNESS_H

#include <stddef.h>
#include <stdint.h>

#include "tovrek.h"

#define HARNESS_MAX_EVENTS 64
#define HARNESS_MAX_LINES 64
#define HARNESS_TEXT 512

/* One recorded event: its kind and size, and the stack it names. */
typedef struct HarnessEvent {
  uint32_t kind;
  size_t size;
  TovrekHandle stack;
} HarnessEvent;

typedef struct HarnessEvents {
  HarnessEvent events[HARNESS_MAX_EVENTS];
  size_t count;
} HarnessEvents;

/* One recorded log line, its texts copied while the callback ran. */
typedef struct HarnessLine {
  uint32_t level;
  char target[32];
  char message[HARNESS_TEXT];
  TovrekHandle stack;
} HarnessLine;

typedef struct HarnessLog {
  HarnessLine lines[HARNESS_MAX_LINES];
  size_t count;
} HarnessLog;

/* Two distinct 32-byte seeds, a UDP transport on 127.0.0.1:5060 and the
 * event recorder as callback with `events` as its user data. */
TovrekStackConfig harness_config(HarnessEvents* events);
void harness_record_event(const TovrekEvent* event, void* user_data);
void harness_record_line(const TovrekLogRecord* record, void* user_data);

/* The calling thread's last error, into a static buffer. */
const char* harness_last_error(void);

/* A virtual clock: polls `stack` at `now_ms`; fails the test on a refusal. */
TovrekPollResult harness_poll(TovrekHandle stack, uint64_t now_ms);

/* The whole state text, in a buffer the caller frees. */
char* harness_state_text(TovrekHandle stack);

int harness_contains(const char* text, const char* part);

extern int harness_failures;
void harness_fail(const char* file, int line, const char* what);

#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) harness_fail(__FILE__, __LINE__, #cond);        \
  } while (0)
#define CHECK_STATUS(expr, status)                                                      \
  do {                                                                                  \
    TovrekStatus harness_got = (expr);                                                  \
    if (harness_got != (status)) harness_fail(__FILE__, __LINE__, #expr " status");    \
  } while (0)
#define CHECK_TEXT(text, expected)                                  \
  do {                                                              \
    if (!harness_contains((text), (expected))) harness_fail(__FILE__, __LINE__, expected); \
  } while (0)

#endif
