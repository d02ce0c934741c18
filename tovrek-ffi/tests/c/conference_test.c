/* A local conference through the C ABI alone: created with an all-zero
 * config, its first change told by the stack's poll, ticked and read as a
 * host sees it, and destroyed once. */
#include <stdio.h>
#include <string.h>

#include "harness.h"

/* Counts over everything recorded so far, so a check for exactly one also catches a repeated
   event. */
static size_t count_kind(const HarnessEvents* events, uint32_t kind) {
  size_t n = 0;
  for (size_t i = 0; i < events->count; ++i)
    if (events->events[i].kind == kind) ++n;
  return n;
}

static void test_conference_lifecycle(void) {
  HarnessEvents events;
  TovrekStackConfig config = harness_config(&events);
  TovrekHandle stack = TOVREK_HANDLE_NONE, conference = TOVREK_HANDLE_NONE;
  TovrekLocalConferenceConfig shape;
  TovrekLocalConferenceInfo info;
  /* One 20 ms frame at the 16000 Hz checked below: 16000 * 20 / 1000 = 320 samples. */
  int16_t mic[320], speaker[320];
  uint64_t frame = 0;
  TovrekCapabilities capabilities;

  memset(&capabilities, 0, sizeof capabilities);
  capabilities.size = sizeof capabilities;
  CHECK_STATUS(tovrek_capabilities(&capabilities), TOVREK_STATUS_OK);
  CHECK((capabilities.features & TOVREK_FEATURE_LOCAL_CONFERENCE) != 0);

  CHECK_STATUS(tovrek_stack_create(&config, &stack), TOVREK_STATUS_OK);
  /* Only size is set, so the capacity of 16 and the rate of 16000 read back below are the
     library's defaults. */
  memset(&shape, 0, sizeof shape);
  shape.size = sizeof shape;
  CHECK_STATUS(tovrek_local_conference_create(stack, &shape, &conference), TOVREK_STATUS_OK);
  /* The count is taken after this poll, which is what brings the change to the recorded events. */
  harness_poll(stack, 0);
  CHECK(count_kind(&events, TOVREK_EVENT_KIND_LOCAL_CONFERENCE_CHANGED) == 1);

  memset(mic, 0, sizeof mic);
  CHECK_STATUS(tovrek_local_conference_tick(conference, 20, mic, 320, speaker, 320, &frame), TOVREK_STATUS_OK);
  /* frame started at 0, so 320 shows that the tick set it, to as many as the samples passed in. */
  CHECK(frame == 320);
  memset(&info, 0, sizeof info);
  info.size = sizeof info;
  CHECK_STATUS(tovrek_local_conference_info(conference, &info), TOVREK_STATUS_OK);
  /* The 56 pins the size of the info structure, so adding a field to it means changing this
     number. Nobody has joined, hence the single member. */
  CHECK(info.size == 56 && info.members == 1 && info.capacity == 16 && info.local == 1 && info.sample_rate == 16000);

  CHECK_STATUS(tovrek_local_conference_destroy(conference), TOVREK_STATUS_OK);
  /* The same handle again must be refused as stale, and the error text is read straight after,
     before another call is made. */
  CHECK_STATUS(tovrek_local_conference_destroy(conference), TOVREK_STATUS_STALE_HANDLE);
  CHECK_TEXT(harness_last_error(), "what the handle named is gone");
  CHECK_STATUS(tovrek_stack_destroy(stack), TOVREK_STATUS_OK);
}

int main(void) {
  test_conference_lifecycle();
  if (harness_failures != 0) fprintf(stderr, "%d checks failed\n", harness_failures);
  return harness_failures == 0 ? 0 : 1;
}
