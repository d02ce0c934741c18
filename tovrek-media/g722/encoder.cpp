#include <algorithm>
#include <array>

#include "tovrek-media/g722/band_step.hpp"
#include "tovrek-media/g722/g722.hpp"
#include "tovrek-media/g722/tables.hpp"

namespace tovrek::media {
namespace {

// The analysis filter over a 24-sample window, oldest first: one row gives
// the sum of its two polyphase halves (the lower band), the other their
// difference (the upper band). Offsets 0, 2, .. back from the newest sample
// carry H[0..11], offsets 1, 3, .. carry H[11..0].
struct AnalysisRows {
  std::array<std::int16_t, 24> sum{}, diff{};
};
constexpr AnalysisRows kAnalysis = [] {
  AnalysisRows r;
  for (int k = 0; k < 12; ++k) {
    r.sum[23 - 2 * k] = g722::kQmf[k];
    r.diff[23 - 2 * k] = g722::kQmf[k];
    r.sum[22 - 2 * k] = g722::kQmf[11 - k];
    r.diff[22 - 2 * k] = static_cast<std::int16_t>(-g722::kQmf[11 - k]);
  }
  return r;
}();

constexpr std::size_t kEncodeChunk = 160;  // byte pairs filtered per pass

}  // namespace

std::size_t g722_encode(G722State& state, std::span<const std::int16_t> samples, std::span<std::uint8_t> out) {
  const std::size_t n = std::min(out.size(), samples.size() / 2);
  // The delay line, oldest first, followed by this pass's input: each window
  // is a contiguous run, and the line moves once per pass, not per sample.
  std::array<std::int16_t, 24 + 2 * kEncodeChunk> line;
  for (std::size_t k = 0; k < 24; ++k) line[23 - k] = state.x[k];
  std::array<std::int16_t, kEncodeChunk> low, high;
  // The band states work as locals: no store through a pointer can touch them.
  G722Band lower = state.lower;
  G722Band upper = state.upper;
  for (std::size_t done = 0; done < n;) {
    const std::size_t c = std::min(kEncodeChunk, n - done);
    std::copy_n(samples.begin() + 2 * done, 2 * c, line.begin() + 24);
    for (std::size_t j = 0; j < c; ++j) {
      const std::int16_t* w = line.data() + 2 * j + 2;
      std::int32_t sum = 0;
      std::int32_t diff = 0;
      for (std::size_t m = 0; m < 24; ++m) {
        sum += kAnalysis.sum[m] * w[m];
        diff += kAnalysis.diff[m] * w[m];
      }
      low[j] = static_cast<std::int16_t>(std::clamp(sum >> 13, -16384, 16383));
      high[j] = static_cast<std::int16_t>(std::clamp(diff >> 13, -16384, 16383));
    }
    for (std::size_t j = 0; j < c; ++j) {
      const int l = g722::band_encode<0>(lower, low[j]);
      const int h = g722::band_encode<1>(upper, high[j]);
      out[done + j] = static_cast<std::uint8_t>((l & 63) | (h << 6));
    }
    std::copy_n(line.begin() + 2 * c, 24, line.begin());
    done += c;
  }
  state.lower = lower;
  state.upper = upper;
  for (std::size_t k = 0; k < 24; ++k) state.x[k] = line[23 - k];
  return n;
}

}  // namespace tovrek::media
