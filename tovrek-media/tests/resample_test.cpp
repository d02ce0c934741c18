#include "tovrek-media/resample.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace tovrek::media {
namespace {

TEST(Resampler, RefusesZeroRatesSteepRatiosAndHugeTables) {
  EXPECT_EQ(Resampler::create(0, 8000).error(), ResampleError::zero_rate(0, 8000));
  EXPECT_EQ(Resampler::create(8000, 0).error().kind, ResampleError::Kind::ZeroRate);
  EXPECT_EQ(Resampler::create(48000, 5999).error(), ResampleError::ratio_too_large(48000, 5999));
  auto eight = Resampler::create(48000, 6000);
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->taps(), 512u);
  EXPECT_EQ(eight->phases(), 1u);
  EXPECT_EQ(Resampler::create(44100, 47999).error(), ResampleError::table_too_large(6857, 64));
}

TEST(Resampler, EveryPhaseSumsToUnity) {
  const std::pair<uint32_t, uint32_t> rates[] = {{8000, 48000}, {48000, 8000}, {16000, 8000}, {8000, 16000},
                                                 {44100, 48000}, {48000, 16000}, {32000, 48000}, {48000, 6000}};
  for (auto [in, out] : rates) {
    auto r = Resampler::create(in, out);
    ASSERT_TRUE(r) << in << "->" << out;
    for (uint32_t p = 0; p < r->phases(); ++p) {
      int64_t sum = 0;
      for (uint32_t k = 0; k < r->taps(); ++k) sum += r->table()[p * r->taps() + k];
      EXPECT_EQ(sum, 32768) << in << "->" << out << " phase " << p;
    }
  }
}

TEST(Resampler, KnownCoefficients) {
  auto up = Resampler::create(8000, 48000);
  ASSERT_TRUE(up);
  ASSERT_EQ(up->phases(), 6u);
  ASSERT_EQ(up->taps(), 64u);
  // Phase 0 is centred on tap 31 (t = 0); each further tap is one input sample away.
  const auto& t = up->table();
  EXPECT_EQ(t[31], 29950);
  EXPECT_EQ(t[30], 2773);
  EXPECT_EQ(t[32], 2773);
  EXPECT_EQ(t[29], -2641);
  EXPECT_EQ(t[28], 2431);
  auto down = Resampler::create(16000, 8000);
  ASSERT_TRUE(down);
  ASSERT_EQ(down->taps(), 128u);
  const auto& d = down->table();
  EXPECT_EQ(d[62], 10326);
  EXPECT_EQ(d[63], 14974);
  EXPECT_EQ(d[64], 10326);
}

TEST(Resampler, EqualRatesCopy) {
  auto r = Resampler::create(16000, 16000);
  ASSERT_TRUE(r);
  std::vector<int16_t> in{1, -2, 3, 32767, -32768}, out(5);
  ASSERT_EQ(r->process(in, out), 5u);
  EXPECT_EQ(in, out);
  std::vector<int16_t> small(4);
  EXPECT_EQ(r->process(in, small).error(), ResampleError::output_too_small(5, 4));
}

TEST(Resampler, ConstantInputSettlesExactlyBothWays) {
  for (auto [in, out] : {std::pair{8000u, 48000u}, std::pair{48000u, 8000u}}) {
    auto r = Resampler::create(in, out);
    ASSERT_TRUE(r);
    size_t block = in / 50;
    std::vector<int16_t> input(block, 1000), output(block * out / in + 1);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(r->process(input, output));
    size_t n = *r->process(input, output);
    ASSERT_GT(n, 0u);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(output[i], 1000) << in << "->" << out << " at " << i;
  }
}

TEST(Resampler, FailedCallLeavesStateUntouched) {
  auto a = Resampler::create(8000, 48000);
  auto b = Resampler::create(8000, 48000);
  std::vector<int16_t> in(160);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int16_t>(int(i * 97 % 2000) - 1000);
  std::vector<int16_t> tight(960), out_a(961), out_b(961);
  EXPECT_EQ(a->process(in, tight).error(), ResampleError::output_too_small(961, 960));
  auto na = a->process(in, out_a);
  auto nb = b->process(in, out_b);
  EXPECT_EQ(na, nb);
  EXPECT_EQ(out_a, out_b);
}

TEST(Resampler, FirstBlockIsShorterThenSteady) {
  struct Case {
    uint32_t rate;
    size_t first;
  } cases[] = {{8000, 768}, {16000, 864}, {32000, 912}, {48000, 960}};
  for (const auto& c : cases) {
    auto r = Resampler::create(c.rate, 48000);
    ASSERT_TRUE(r);
    std::vector<int16_t> in(c.rate / 50), out(961);
    EXPECT_EQ(r->process(in, out), c.first) << c.rate;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(r->process(in, out), 960u) << c.rate;
  }
  auto down = Resampler::create(48000, 8000);
  std::vector<int16_t> in(960), out(161);
  EXPECT_EQ(down->process(in, out), 128u);
}

TEST(Resampler, ProcessExactPadsInFrontAndResetRestarts) {
  auto r = Resampler::with_chunk(8000, 48000, 160);
  ASSERT_TRUE(r);
  std::vector<int16_t> in(160, 1000), out(960, -1);
  r->process_exact(in, out);
  for (size_t i = 0; i < 192; ++i) ASSERT_EQ(out[i], 0) << i;
  r->process_exact(in, out);
  EXPECT_EQ(out[959], 1000);
  r->reset();
  r->process_exact(in, out);
  EXPECT_EQ(out[100], 0);
  std::vector<int16_t> too_long(200, 1000);
  r->process_exact(too_long, out);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t s) { return s == 0; }));
}

// Output m is the filter sum of phase (m * step) mod phases over the window
// at input sample floor(m * step / phases), the input preceded by
// (taps - 1) / 2 zeros. Checked at full scale, where the sums come closest to
// 32-bit limits: windows whose samples follow their coefficients' signs,
// between them a full-scale noise, fed in blocks of many sizes.
TEST(Resampler, OutputsAreTheExactFilterSumsAtFullScale) {
  const std::pair<uint32_t, uint32_t> rates[] = {{48000, 16000}, {48000, 8000}, {32000, 16000}, {16000, 8000},
                                                 {48000, 44100}, {16000, 11025}, {8000, 48000}, {44100, 16000}};
  for (auto [in, out] : rates) {
    auto r = Resampler::create(in, out);
    ASSERT_TRUE(r);
    const size_t taps = r->taps(), phases = r->phases(), step = r->step(), lead = (taps - 1) / 2;
    const auto& table = r->table();
    std::vector<int16_t> padded(lead + in / 5);
    uint32_t noise = 12345;
    for (size_t i = lead; i < padded.size(); ++i) {
      noise = noise * 1103515245 + 12345;
      padded[i] = (noise >> 16) & 1 ? 32767 : -32768;
    }
    for (size_t m = 3; (m * step / phases) + taps <= padded.size(); m += 2 * taps * phases / step + 1) {
      const size_t pos = m * step / phases, p = m * step % phases;
      if (pos < lead) continue;
      for (size_t k = 0; k < taps; ++k) padded[pos + k] = table[p * taps + k] >= 0 ? 32767 : -32768;
    }
    std::vector<int16_t> expected;
    for (size_t m = 0; (m * step / phases) + taps <= padded.size(); ++m) {
      const size_t pos = m * step / phases, p = m * step % phases;
      int64_t sum = 0;
      for (size_t k = 0; k < taps; ++k) sum += int64_t{table[p * taps + k]} * padded[pos + k];
      const int64_t rounded = sum >= 0 ? (sum + 16384) >> 15 : -((16384 - sum) >> 15);
      expected.push_back(static_cast<int16_t>(std::clamp<int64_t>(rounded, -32768, 32767)));
    }
    const std::vector<int16_t> input(padded.begin() + lead, padded.end());
    std::vector<int16_t> got, block(8 * 1000 + 1);
    const size_t sizes[] = {1, 7, in / 50, 333, 1000, 2};
    for (size_t at = 0, i = 0; at < input.size(); ++i) {
      const size_t n = std::min(sizes[i % 6], input.size() - at);
      auto made = r->process(std::span<const int16_t>(input).subspan(at, n), block);
      ASSERT_TRUE(made);
      got.insert(got.end(), block.begin(), block.begin() + *made);
      at += n;
    }
    EXPECT_EQ(got, expected) << in << "->" << out;
  }
}

TEST(ResampleSin, QuarterTurns) {
  EXPECT_EQ(resample_sin_q30(0), 0);
  EXPECT_NEAR(static_cast<double>(resample_sin_q30(int64_t{1} << 29)), 1073741824.0, 64.0);
  EXPECT_NEAR(static_cast<double>(resample_sin_q30(3 * (int64_t{1} << 29))), -1073741824.0, 64.0);
}

}  // namespace
}  // namespace tovrek::media
