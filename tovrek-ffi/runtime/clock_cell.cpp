/*
 * Estimates the host's clock between polls by adding the monotonic time passed since the last
 * stored reading; the mutex keeps that reading and its instant a matching pair.
 */
#include "tovrek-ffi/runtime/clock_cell.hpp"

#include <chrono>

namespace tovrek::ffi {

Instant monotonic_now() {
  auto since = std::chrono::steady_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  uint64_t n = ns < 0 ? 0 : static_cast<uint64_t>(ns);
  return Instant::from_parts(n / 1000000000, static_cast<uint32_t>(n % 1000000000));
}

void ClockCell::write(uint64_t now_ms, Instant read_at) {
  std::lock_guard lock(mutex_);
  now_ms_ = now_ms;
  instant_ = read_at;
}

Instant ClockCell::host_now(Instant monotonic) const {
  std::lock_guard lock(mutex_);
  Instant host = base_.checked_add(Duration::from_millis(now_ms_)).value_or(base_);
  // A reader may have taken its instant before the latest write; that counts as no time passed,
  // not as a negative span.
  Duration elapsed = monotonic > instant_ ? monotonic - instant_ : Duration::zero();
  return host + elapsed;
}

}  // namespace tovrek::ffi
