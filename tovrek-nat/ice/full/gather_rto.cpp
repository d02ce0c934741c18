/*
 * Scales the pacing by the number of exchanges and never returns less than the fallback.
 */
#include "tovrek-nat/ice/full/gather.hpp"

namespace tovrek::nat {

Duration gathering_rto(Duration pacing, uint64_t n) {
  // Dividing the maximum avoids an overflowing product; zero n skips the division and gets the
  // floor.
  if (n != 0 && pacing > Duration::max().divided_by(n)) return kGatherFallbackRto;
  Duration rto = pacing * n;
  return rto < kGatherFallbackRto ? kGatherFallbackRto : rto;
}

}  // namespace tovrek::nat
