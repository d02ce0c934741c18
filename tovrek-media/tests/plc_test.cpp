#include "tovrek-media/plc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tovrek::media {
namespace {

std::vector<int16_t> periodic(size_t n, uint32_t period, size_t phase0 = 0) {
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    double x = std::sin(2 * M_PI * double((i + phase0) % period) / period);
    out[i] = static_cast<int16_t>(std::lround(x * 8000));
  }
  return out;
}

TEST(Smoothstep, EndsAndMiddle) {
  EXPECT_EQ(smoothstep_q15(0), 0);
  EXPECT_EQ(smoothstep_q15(32768), 32768);
  EXPECT_EQ(smoothstep_q15(16384), 16384);
}

TEST(Plc, LossAtTheStartIsSilentAndTheFirstFramePassesUnfaded) {
  Plc plc;
  std::vector<int16_t> out(160, 123);
  plc.conceal_missing(out);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](int16_t s) { return s == 0; }));
  EXPECT_EQ(plc.mode(), Plc::Mode::Passing);
  auto frame = periodic(160, 40);
  auto copy = frame;
  plc.push_frame(frame);
  EXPECT_EQ(frame, copy);
}

TEST(Plc, PeriodicSignalFindsTheLongestNearEqualLagAndItsDivisor) {
  Plc plc;
  auto a = periodic(160, 20), b = periodic(160, 20, 160);
  plc.push_frame(a);
  plc.push_frame(b);
  std::vector<int16_t> out(160);
  plc.conceal_missing(out);
  ASSERT_TRUE(plc.estimate());
  EXPECT_EQ(*plc.estimate(), (PitchEstimate{160, 8}));
  EXPECT_EQ(plc.generator().period, 160u);
}

TEST(Plc, ConcealmentFadesStepwiseAndIsSilentAfter480Samples) {
  Plc plc;
  std::vector<int16_t> tone(320, 10000);  // a steady level
  plc.push_frame(tone);
  std::vector<int16_t> out(600);
  plc.conceal_missing(out);
  for (size_t i = 480; i < out.size(); ++i) ASSERT_EQ(out[i], 0) << i;
  // Each period is quieter than the one before.
  uint32_t p = plc.generator().period;
  ASSERT_GT(p, 0u);
  int prev = 32767;
  for (size_t start = p; start + p <= 448; start += p) {
    int level = std::abs(out[start + p / 2 + (p > 64 ? 0 : 0)]);
    EXPECT_LE(level, prev) << start;
    prev = level;
  }
}

TEST(Plc, ReturnFadeLengths) {
  struct Case {
    size_t n;
    bool faded_last_is_received;
  } cases[] = {{1, true}, {10, true}, {40, true}};
  for (const auto& c : cases) {
    Plc plc;
    std::vector<int16_t> hist(320, 5000);
    plc.push_frame(hist);
    std::vector<int16_t> gap(80);
    plc.conceal_missing(gap);
    std::vector<int16_t> frame(c.n, -7000);
    plc.push_frame(frame);
    EXPECT_EQ(plc.mode(), Plc::Mode::Passing);
    if (c.n == 1) {
      EXPECT_EQ(frame[0], -7000) << "a one-sample frame ends concealment without a fade";
      continue;
    }
    size_t fade = std::min<size_t>(c.n, 32);
    EXPECT_NE(frame[0], -7000) << c.n;
    EXPECT_EQ(frame[fade - 1], -7000) << c.n;
    for (size_t i = fade; i < c.n; ++i) EXPECT_EQ(frame[i], -7000);
  }
}

TEST(Plc, ShortHistoryRepeatsItWholeWithoutSeamOffset) {
  Plc plc;
  std::vector<int16_t> hist{100, 200, 300, 400, 500, 600, 700, 800, 900, 1000};
  plc.push_frame(hist);
  std::vector<int16_t> out(30);
  plc.conceal_missing(out);
  EXPECT_EQ(plc.generator().period, 10u);
  EXPECT_EQ(plc.generator().delta, 0);
  EXPECT_FALSE(plc.estimate());
}

TEST(Plc, StoredEstimateSetsThePeriodOfAShortHistory) {
  // Build an estimate of lag 150 / divisor 3 from a full history, then lose
  // audio across a real gap and resume with 120 samples.
  // Impulses every 50 samples: lags 50, 100 and 150 score alike, so the
  // longest is kept, and a third of it scores the same.
  Plc plc;
  std::vector<int16_t> pulses(320, 0);
  for (size_t i = 0; i < pulses.size(); i += 50) pulses[i] = 10000;
  plc.push_frame(pulses);
  std::vector<int16_t> out(160);
  plc.conceal_missing(out);
  ASSERT_TRUE(plc.estimate());
  EXPECT_EQ(*plc.estimate(), (PitchEstimate{150, 3}));
  auto resume = periodic(120, 50);
  plc.push_frame(resume);  // restart: the history starts again from this frame
  EXPECT_EQ(plc.history().size(), 120u);
  plc.conceal_missing(out);
  EXPECT_EQ(plc.generator().period, 100u);
}

TEST(Plc, InsertedFramesKeepTheHistoryRunning) {
  Plc plc;
  std::vector<int16_t> first(100, 1000);
  plc.push_frame(first);
  std::vector<int16_t> out(20);
  plc.conceal_inserted(out);
  std::vector<int16_t> next(100, 2000);
  plc.push_frame(next);
  EXPECT_EQ(plc.history().size(), 200u);
  plc.conceal_missing(out);
  std::vector<int16_t> after(100, 3000);
  plc.push_frame(after);
  EXPECT_EQ(plc.history().size(), 100u);
}

// The history is the last 320 decoded samples in order, whatever the frames'
// lengths and however often its ring has wrapped.
TEST(Plc, HistoryKeepsTheLatestSamplesInOrder) {
  Plc plc;
  std::vector<int16_t> all;
  for (size_t length : {70u, 130u, 250u, 1u, 319u, 400u, 90u}) {
    std::vector<int16_t> frame(length);
    for (int16_t& x : frame) {
      all.push_back(static_cast<int16_t>(all.size() + 1));
      x = all.back();
    }
    plc.push_frame(frame);
    const size_t kept = std::min<size_t>(all.size(), 320);
    EXPECT_EQ(plc.history(), std::vector<int16_t>(all.end() - kept, all.end())) << length;
  }
}

}  // namespace
}  // namespace tovrek::media
