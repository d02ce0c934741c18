#include <algorithm>

#include "tovrek-media/g722/g722.hpp"
#include "tovrek-media/g722/tables.hpp"

namespace tovrek::media {

std::size_t g722_decode(G722State& state, std::span<const std::uint8_t> bytes, std::span<std::int16_t> out) {
  const std::size_t n = std::min(bytes.size(), out.size() / 2);
  // The first 12 entries are the difference line, the last 12 the sum line.
  auto& x = state.x;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int16_t rl = state.lower.decode(bytes[i] & 63, state.mode);
    const std::int16_t rh = state.upper.decode(bytes[i] >> 6);
    for (std::size_t k = 11; k > 0; --k) {
      x[k] = x[k - 1];
      x[12 + k] = x[12 + k - 1];
    }
    x[0] = static_cast<std::int16_t>(rl - rh);
    x[12] = static_cast<std::int16_t>(rl + rh);
    std::int32_t first = 0;
    std::int32_t second = 0;
    for (std::size_t k = 0; k < 12; ++k) {
      first += g722::kQmf[k] * x[k];
      second += g722::kQmf[11 - k] * x[12 + k];
    }
    out[2 * i] = static_cast<std::int16_t>(std::clamp(first >> 12, -16384, 16383));
    out[2 * i + 1] = static_cast<std::int16_t>(std::clamp(second >> 12, -16384, 16383));
  }
  return 2 * n;
}

}  // namespace tovrek::media
