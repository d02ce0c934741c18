/*
 * Expresses instants in NTP's 32.32 fixed point with wrapping 64-bit arithmetic.
 */
#include "tovrek/session/wall_clock.hpp"

namespace tovrek::session {

uint64_t ntp_elapsed(Instant from, Instant now) {
  const Duration since = now.duration_since(from);
  // Nanoseconds stay below 10^9, so the shift cannot overflow; 500,000,000 gives 2^31.
  const uint64_t fraction = (uint64_t{since.subsec_nanos()} << 32) / 1'000'000'000ULL;
  return (since.secs() << 32) + fraction;  // modulo 2^64: whole eras drop out
}

uint64_t ntp_timestamp(const ua::WallClock& clock, Instant now) {
  return ((clock.unix_seconds + kNtpUnixOffset) << 32) + ntp_elapsed(clock.at, now);
}

}  // namespace tovrek::session
