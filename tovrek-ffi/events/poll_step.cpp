#include "tovrek-ffi/events/poll_step.hpp"

#include <limits>
#include <variant>

#include "tovrek-ffi/conference/local_conference_events.hpp"
#include "tovrek-ffi/events/audio_poll.hpp"
#include "tovrek-ffi/events/event_conversion.hpp"
#include "tovrek/engine/deadlines.hpp"

namespace tovrek::ffi {

// Rounded up: a deadline inside the next millisecond told as 0 brings a poll
// that finds nothing due yet and is told 0 again, without end for a host whose
// clock moves only to the next deadline.
uint64_t millis_until(Instant now, Instant deadline) {
  if (deadline <= now) return 0;
  const Duration left = deadline - now;
  const uint64_t whole = left.as_millis();
  return whole != UINT64_MAX && Duration::from_millis(whole) < left ? whole + 1 : whole;
}

void run_poll_step(TovrekPollResult& result, TovrekHandle handle, ApiStack& stack, Instant now,
                   std::vector<OutboxEntry>& entries) {
  StackInner& s = stack.inner();
  uint64_t unclaimed = 0;

  // The stack's round (its timers, then Started, transport failures, the
  // calls' media and the agent's events, the NAT side's, farewells, the
  // network tests'), then what only the ABI holds: the audio engine and the
  // local conferences.
  convert_stack_events(handle, s, now, entries, unclaimed);
  bool audio_tick = run_audio_housekeeping(handle, stack, entries);
  raise_local_conference_events(handle, s, entries);

  std::optional<Instant> deadline = s.stack.next_deadline();
  if (audio_tick) deadline = engine::earlier_deadline(deadline, now + kAudioTick);
  result.size = sizeof(TovrekPollResult);
  result.events_delivered = 0;
  result.events_unclaimed = unclaimed;
  result.transmits_discarded = 0;
  result.has_deadline = deadline ? 1 : 0;
  result.next_poll_in_ms = deadline ? millis_until(now, *deadline) : 0;
}

}  // namespace tovrek::ffi
