/*
 * Turns a host's millisecond readings into instants counted from the stack's base, and judges each
 * against the highest reading so far. check_now_ms changes nothing; raising the mark is the
 * caller's step.
 */
#include "tovrek-ffi/runtime/clock.hpp"

#include <algorithm>

namespace tovrek::ffi {

void StackClock::raise(uint64_t now_ms) { last_reading = std::max(last_reading, now_ms); }

Instant StackClock::log_instant() const {
  return base.checked_add(Duration::from_millis(last_reading)).value_or(base);
}

Result<Instant, ApiError> check_now_ms(const StackClock& clock, uint64_t now_ms) {
  // Unsigned subtraction would wrap below the slack, so the floor stops at 0: a last reading of 30
  // gives 0, and 1000 gives 950, which itself still passes.
  uint64_t floor = clock.last_reading < kClockSlackMs ? 0 : clock.last_reading - kClockSlackMs;
  if (now_ms < floor) {
    return make_unexpected(api_error(TovrekStatus::ClockBehind,
                                     "now_ms is {}, more than {} ms behind this stack's last reading of {}; two "
                                     "threads reading one clock can disagree by a little, but not by that much",
                                     now_ms, kClockSlackMs, clock.last_reading));
  }
  auto instant = clock.base.checked_add(Duration::from_millis(now_ms));
  if (!instant) {
    return make_unexpected(
        api_error(TovrekStatus::InvalidArgument, "now_ms is {}, which is further ahead than a clock reaches", now_ms));
  }
  return *instant;
}

}  // namespace tovrek::ffi
