#include <algorithm>
#include <array>

#include "tovrek-media/g722/band_step.hpp"
#include "tovrek-media/g722/g722.hpp"
#include "tovrek-media/g722/tables.hpp"

namespace tovrek::media {
namespace {

constexpr std::size_t kDecodeChunk = 160;  // bytes decoded per pass

}  // namespace

std::size_t g722_decode(G722State& state, std::span<const std::uint8_t> bytes, std::span<std::int16_t> out) {
  const std::size_t n = std::min(bytes.size(), out.size() / 2);
  // The difference and sum lines, oldest first, each followed by this pass's
  // new entries; the synthesis filter then runs over contiguous windows.
  std::array<std::int16_t, 12 + kDecodeChunk> diff, sum;
  for (std::size_t k = 0; k < 12; ++k) {
    diff[11 - k] = state.x[k];
    sum[11 - k] = state.x[12 + k];
  }
  // The band states work as locals: no store through a pointer can touch them.
  G722Band lower = state.lower;
  G722Band upper = state.upper;
  const std::uint8_t mode = state.mode;
  for (std::size_t done = 0; done < n;) {
    const std::size_t c = std::min(kDecodeChunk, n - done);
    for (std::size_t j = 0; j < c; ++j) {
      const std::uint8_t b = bytes[done + j];
      const std::int16_t rl = g722::band_decode<0>(lower, b & 63, mode);
      const std::int16_t rh = g722::band_decode<1>(upper, b >> 6, 0);
      diff[12 + j] = static_cast<std::int16_t>(rl - rh);
      sum[12 + j] = static_cast<std::int16_t>(rl + rh);
    }
    for (std::size_t j = 0; j < c; ++j) {
      // The window ends at the newest entry: H[0] meets it on the difference
      // line, H[11] on the sum line.
      const std::int16_t* d = diff.data() + j + 1;
      const std::int16_t* s = sum.data() + j + 1;
      std::int32_t first = 0;
      std::int32_t second = 0;
      for (std::size_t m = 0; m < 12; ++m) {
        first += g722::kQmf[11 - m] * d[m];
        second += g722::kQmf[m] * s[m];
      }
      out[2 * (done + j)] = static_cast<std::int16_t>(std::clamp(first >> 12, -16384, 16383));
      out[2 * (done + j) + 1] = static_cast<std::int16_t>(std::clamp(second >> 12, -16384, 16383));
    }
    std::copy_n(diff.begin() + c, 12, diff.begin());
    std::copy_n(sum.begin() + c, 12, sum.begin());
    done += c;
  }
  state.lower = lower;
  state.upper = upper;
  for (std::size_t k = 0; k < 12; ++k) {
    state.x[k] = diff[11 - k];
    state.x[12 + k] = sum[11 - k];
  }
  return 2 * n;
}

}  // namespace tovrek::media
