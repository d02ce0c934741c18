#include <algorithm>

#include "tovrek-media/g722/g722.hpp"
#include "tovrek-media/g722/tables.hpp"

namespace tovrek::media {

std::size_t g722_decode(G722State& state, std::span<const std::uint8_t> bytes, std::span<std::int16_t> out) {
  const std::size_t n = std::min(bytes.size(), out.size() / 2);
  // The first 12 entries are the difference line, the last 12 the sum line.
  std::int16_t* diff = state.x.data();
  std::int16_t* sum = state.x.data() + 12;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int16_t rl = state.lower.decode(bytes[i] & 63, state.mode);
    const std::int16_t rh = state.upper.decode(bytes[i] >> 6);
    std::copy_backward(diff, diff + 11, diff + 12);
    std::copy_backward(sum, sum + 11, sum + 12);
    diff[0] = static_cast<std::int16_t>(rl - rh);
    sum[0] = static_cast<std::int16_t>(rl + rh);
    std::int32_t first = 0;
    std::int32_t second = 0;
    for (int k = 0; k < 12; ++k) {
      first += g722::kQmf[k] * diff[k];
      second += g722::kQmf[11 - k] * sum[k];
    }
    out[2 * i] = static_cast<std::int16_t>(std::clamp(first >> 12, -16384, 16383));
    out[2 * i + 1] = static_cast<std::int16_t>(std::clamp(second >> 12, -16384, 16383));
  }
  return 2 * n;
}

}  // namespace tovrek::media
