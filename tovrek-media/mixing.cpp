#include "tovrek-media/mixing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tovrek::media {
namespace {

std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return r;
}

// clamp that lets NaN through, so a NaN ratio gives a NaN result.
double clamp_nan(double v, double lo, double hi) { return std::isnan(v) ? v : std::min(std::max(v, lo), hi); }

}  // namespace

void mix_sources_q15(std::span<std::int16_t> out, std::span<const std::span<const std::int16_t>> sources,
                     std::span<const std::int32_t> gains) {
  if (out.empty()) return;
  if (sources.empty()) {
    std::fill(out.begin(), out.end(), 0);
    return;
  }
  for (std::size_t k = 0; k < out.size(); ++k) {
    std::int64_t acc = 0;
    for (std::size_t j = 0; j < sources.size(); ++j) {
      const std::int64_t g = j < gains.size() ? gains[j] : 32768;
      const std::int64_t x = k < sources[j].size() ? sources[j][k] : 0;
      acc = add_saturating(acc, mul_q15_round(g, x));
    }
    const std::int64_t wide = std::clamp<std::int64_t>(acc, std::numeric_limits<std::int32_t>::min(),
                                                       std::numeric_limits<std::int32_t>::max());
    out[k] = static_cast<std::int16_t>(std::clamp<std::int64_t>(wide, -32768, 32767));
  }
}

void mix_into_saturating(std::span<std::int16_t> dst, std::span<const std::int16_t> src) {
  const std::size_t n = std::min(dst.size(), src.size());
  for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<std::int16_t>(std::clamp(dst[i] + src[i], -32768, 32767));
}

double shift_forward(double a, double b, double x, double y) {
  return a + (1 - clamp_nan(x, 0, 1)) * b - clamp_nan(y, 0, 0.5) * b;
}

double shift_back(double a, double b, double x, double y) {
  return a - (1 - clamp_nan(x, 0, 1)) * b + clamp_nan(y, 0, 0.5) * b;
}

}  // namespace tovrek::media
