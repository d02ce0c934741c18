#pragma once
// The host's clock as a stack sees it: the base instant taken at creation and
// the last `now_ms` reading; readings may lag a little (threads reading one
// clock disagree slightly) but not by more than kClockSlackMs.
#include <cstdint>

#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-ffi/runtime/status.hpp"

namespace tovrek::ffi {

inline constexpr uint64_t kClockSlackMs = 50;

struct StackClock {
  Instant base;               // monotonic, taken when the stack was made
  uint64_t last_reading = 0;  // milliseconds since base
  bool read = false;          // a now_ms has passed the check

  // last_reading = max(last_reading, now_ms).
  void raise(uint64_t now_ms);
  // base + last reading, or base alone when that passes the end of time.
  Instant log_instant() const;
};

// The instant of `now_ms`, or the refusal: status 24 for a reading more than
// 50 ms behind the last one, status 1 for one past the end of time.
Result<Instant, ApiError> check_now_ms(const StackClock& clock, uint64_t now_ms);

}  // namespace tovrek::ffi
