#include <algorithm>

#include "tovrek-media/g722/g722.hpp"
#include "tovrek-media/g722/tables.hpp"

namespace tovrek::media {

std::size_t g722_encode(G722State& state, std::span<const std::int16_t> samples, std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), samples.size() / 2);
  auto& x = state.x;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = 23; k > 1; --k) x[k] = x[k - 2];
    x[1] = samples[2 * i];
    x[0] = samples[2 * i + 1];
    // The two polyphase halves of the filter; fixed-length sums the compiler
    // vectorises.
    std::int32_t a = 0;
    std::int32_t b = 0;
    for (std::size_t k = 0; k < 12; ++k) {
      a += g722::kQmf[k] * x[2 * k];
      b += g722::kQmf[11 - k] * x[2 * k + 1];
    }
    const auto xl = static_cast<std::int16_t>(std::clamp((a + b) >> 13, -16384, 16383));
    const auto xh = static_cast<std::int16_t>(std::clamp((a - b) >> 13, -16384, 16383));
    const int low = state.lower.encode(xl);
    const int high = state.upper.encode(xh);
    out[i] = static_cast<std::uint8_t>((low & 63) | (high << 6));
  }
  return n;
}

}  // namespace tovrek::media
