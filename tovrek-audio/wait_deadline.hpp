#pragma once
// One deadline on the monotonic clock shared by several bounded waits. A wait whose end
// cannot be represented has no deadline: it lasts until what it waits for happens.
#include <chrono>
#include <cstdint>
#include <optional>

#include "tovrek-base/time.hpp"

namespace tovrek::audio {

class WaitDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  static WaitDeadline after(Duration wait) {
    WaitDeadline d;
    Clock::time_point now = Clock::now();
    auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now).count();
    uint64_t ns = wait.as_nanos();
    if (ns < static_cast<uint64_t>(room) && wait < Duration::max())
      d.at_ = now + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(static_cast<int64_t>(ns)));
    return d;
  }

  bool bounded() const { return at_.has_value(); }
  // What is left of the wait: zero once the deadline has passed, Duration::max() without one.
  Duration remaining() const {
    if (!at_) return Duration::max();
    Clock::time_point now = Clock::now();
    if (now >= *at_) return Duration::zero();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*at_ - now).count();
    return Duration::from_nanos(static_cast<uint64_t>(ns));
  }

 private:
  std::optional<Clock::time_point> at_;
};

}  // namespace tovrek::audio
