#pragma once
// The host's clock as the last poll read it, for threads outside the poll:
// the poll writes {now_ms, the monotonic instant it read it at}; a reader
// gets base + now_ms plus the monotonic time since then.
#include <cstdint>
#include <mutex>

#include "tovrek-base/time.hpp"

namespace tovrek::ffi {

// The platform's monotonic clock.
Instant monotonic_now();

class ClockCell {
 public:
  explicit ClockCell(Instant base) : instant_(base), base_(base) {}

  void write(uint64_t now_ms, Instant read_at);
  // The host's clock now; the base alone stands in for base + now_ms when
  // that sum passes the end of time.
  Instant host_now(Instant monotonic) const;

 private:
  mutable std::mutex mutex_;
  uint64_t now_ms_ = 0;
  Instant instant_;
  Instant base_;
};

}  // namespace tovrek::ffi
