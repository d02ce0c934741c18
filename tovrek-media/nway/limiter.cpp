#include "tovrek-media/nway/limiter.hpp"

#include <algorithm>

namespace tovrek::media {

int16_t nway_limit(Limiter& l, int32_t x) {
  const int64_t magnitude = x < 0 ? -int64_t{x} : int64_t{x};
  const int64_t level = magnitude * 256;
  if (l.envelope >= level)
    l.envelope -= (l.envelope - level) / l.release;
  else
    l.envelope += (level - l.envelope + l.attack - 1) / l.attack;
  int64_t v = x;
  constexpr int64_t kCeiling = 24576 * 256;
  if (l.envelope > kCeiling) v = v * kCeiling / l.envelope;
  int64_t m = v < 0 ? -v : v;
  if (m >= 24577) {
    m = 24576 + 8191 * (m - 24576) / (m - 16385);
    v = v < 0 ? -m : m;
  }
  return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
}

}  // namespace tovrek::media
