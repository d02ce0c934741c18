#pragma once
// The media wall clock: whole Unix seconds at one instant, held in 64 bits so
// it reads right past 2036, and the forms the media side needs of it: the
// 64-bit NTP timestamp sender reports carry and the full Unix time that
// certificates and quality reports are dated by.
#include <cstdint>

#include "tovrek-base/time.hpp"
#include "tovrek-ua/stir/trust.hpp"

namespace tovrek::session {

inline constexpr uint64_t kNtpUnixOffset = 2208988800;  // 1900 to 1970, in seconds

// The time from `from` to `now` (zero when `now` is earlier) in 32.32 fixed
// point, the fraction rounded down, wrapping as NTP timestamps do.
uint64_t ntp_elapsed(Instant from, Instant now);

// The clock at `now` as a 64-bit NTP timestamp. Its seconds are counted
// modulo 2^32, as RFC 3550 carries them: 7 Feb 2036 06:28:16 UTC starts the
// next era at 0. The era itself is never sent.
uint64_t ntp_timestamp(const ua::WallClock& clock, Instant now);

}  // namespace tovrek::session
