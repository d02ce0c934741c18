/*
 * Plain arithmetic on whole seconds, with no state: the caller supplies the random number and sets
 * the timers.
 */
#include "tovrek-ua/registration/timing.hpp"

#include <algorithm>

namespace tovrek::ua {

Duration refresh_after(Duration granted, std::optional<Duration> lead) {
  const uint64_t e = granted.secs();
  if (e == 0) return Duration::zero();
  const uint64_t margin = lead && lead->secs() >= 31 ? lead->secs() : 30;
  const uint64_t a = e > UINT64_MAX / 85 ? UINT64_MAX / 100 : e * 85 / 100;
  const uint64_t b = margin > e ? 0 : e - margin;
  // A grant of 3600 s gives 3060 against 3570, so 3060. One of 40 s gives 34 against 10, and the
  // half, 20, wins.
  const uint64_t r = std::max(std::min(a, b), e / 2);
  return Duration::from_secs(std::max<uint64_t>(r, 1));
}

Duration backoff_delay(uint32_t failures, uint32_t random) {
  // The cap keeps the shift defined for huge counts. One failure gives d = 60 and a wait of 30 to
  // 60 s.
  const uint32_t shift = std::min<uint32_t>(failures, 16);
  const uint64_t d = std::min<uint64_t>(uint64_t{30} << shift, 1800);
  const uint64_t lo = d / 2;
  return Duration::from_secs(lo + random % (d - lo + 1));
}

}  // namespace tovrek::ua
