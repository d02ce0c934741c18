/* Events and farewells through the C ABI alone: what a stack delivers
 * before any peer has spoken to it, and the farewell poll's buffer rules. */
#include <stdio.h>
#include <string.h>

#include "harness.h"

static TovrekHandle events_test_stack(HarnessEvents* events) {
  memset(events, 0, sizeof *events);
  TovrekStackConfig config = harness_config(events);
  TovrekHandle stack = TOVREK_HANDLE_NONE;
  CHECK_STATUS(tovrek_stack_create(&config, &stack), TOVREK_STATUS_OK);
  return stack;
}

static void test_first_poll_delivers_started_once(void) {
  HarnessEvents events;
  TovrekHandle stack = events_test_stack(&events);
  TovrekPollResult result = harness_poll(stack, 0);
  CHECK(result.events_delivered == 1);
  CHECK(result.events_unclaimed == 0);
  result = harness_poll(stack, 20);
  CHECK(result.events_delivered == 0);
  CHECK(events.count == 1);
  CHECK(events.events[0].kind == TOVREK_EVENT_KIND_STARTED);
  CHECK(events.events[0].size == sizeof(TovrekEvent));
  CHECK(events.events[0].stack == stack);
  CHECK(strcmp(tovrek_event_kind_name(TOVREK_EVENT_KIND_STARTED), "started") == 0);
  /* 16 and 44 are no kinds. */
  CHECK(tovrek_event_kind_name(16) == NULL || tovrek_event_kind_name(16)[0] == '\0');
  CHECK(tovrek_event_kind_name(44) == NULL || tovrek_event_kind_name(44)[0] == '\0');
  CHECK_STATUS(tovrek_stack_destroy(stack), TOVREK_STATUS_OK);
}

static void test_farewell_poll(void) {
  HarnessEvents events;
  TovrekHandle stack = events_test_stack(&events);
  harness_poll(stack, 0);

  static uint8_t data[1500];
  char destination[64];
  TovrekMediaPacket packet;
  memset(&packet, 0, sizeof packet);
  packet.size = sizeof packet;
  packet.data = data;
  packet.capacity = 1499;
  packet.destination = destination;
  packet.destination_capacity = sizeof destination;
  TovrekHandle call = 7;
  /* The buffers are refused before the handle is looked at. */
  CHECK_STATUS(tovrek_stack_poll_farewell(0, &call, &packet), TOVREK_STATUS_BUFFER_TOO_SMALL);
  CHECK_TEXT(harness_last_error(), "a packet buffer is at least 1500 bytes and there is room for 1499");
  CHECK(call == 7);

  packet.capacity = sizeof data;
  packet.protocol = 4;
  CHECK_STATUS(tovrek_stack_poll_farewell(stack, &call, &packet), TOVREK_STATUS_OK);
  CHECK(packet.len == 0);
  CHECK(packet.destination_len == 0);
  CHECK(packet.protocol == TOVREK_TRANSPORT_UDP);
  CHECK(call == TOVREK_HANDLE_NONE);

  TovrekCounters counters;
  memset(&counters, 0, sizeof counters);
  counters.size = sizeof counters;
  CHECK_STATUS(tovrek_stack_counters(stack, &counters), TOVREK_STATUS_OK);
  CHECK(counters.farewells_dropped == 0);
  CHECK_STATUS(tovrek_stack_destroy(stack), TOVREK_STATUS_OK);
  CHECK_STATUS(tovrek_stack_poll_farewell(stack, &call, &packet), TOVREK_STATUS_STALE_HANDLE);
}

int main(void) {
  test_first_poll_delivers_started_once();
  test_farewell_poll();
  if (harness_failures != 0) fprintf(stderr, "%d checks failed\n", harness_failures);
  return harness_failures == 0 ? 0 : 1;
}
