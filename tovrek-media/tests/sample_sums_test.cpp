#include "tovrek-media/inband/sample_sums.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tovrek::media {
namespace {

struct SumsCase {
  const char* name;
  std::vector<int16_t> samples;
  int64_t squares;
  size_t crossings;
};

// Every length up to three vector steps and a tail, so each split between
// the vector steps and the sample-by-sample rest is met.
std::vector<int16_t> repeated(std::vector<int16_t> pattern, size_t n) {
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = pattern[i % pattern.size()];
  return out;
}

TEST(SampleSums, ExactAtFullScaleAndZerosCrossNothing) {
  const std::vector<SumsCase> cases = {
      {"empty", {}, 0, 0},
      {"one sample", {-32768}, int64_t{1} << 30, 0},
      {"full scale alternating", repeated({-32768, 32767}, 29), 15 * (int64_t{1} << 30) + 14 * int64_t{32767} * 32767,
       28},
      {"zeros between signs", repeated({5, 0, -5, 0}, 27), 14 * 25, 0},
      {"a sign kept across a zero", repeated({3, 0, 3, -3}, 19), 14 * 9, 8},
      {"every second pair", repeated({-1, -1, 1, 1}, 33), 33, 16},
  };
  for (const SumsCase& c : cases) {
    const auto got = squares_and_crossings(c.samples);
    EXPECT_EQ(got.squares, c.squares) << c.name;
    EXPECT_EQ(got.crossings, c.crossings) << c.name;
    EXPECT_EQ(square_sum(c.samples), c.squares) << c.name;
  }
}

TEST(SampleSums, EveryLengthAgreesWithTheSampleBySampleSums) {
  std::vector<int16_t> x(41);
  uint32_t seed = 7;
  for (int16_t& v : x) {
    seed = seed * 1103515245u + 12345u;
    const int r = int(seed >> 16) % 7;
    v = r == 0 ? 0 : r == 1 ? -32768 : r == 2 ? 32767 : static_cast<int16_t>(int(seed >> 8) % 2001 - 1000);
  }
  for (size_t from = 0; from < 3; ++from)
    for (size_t n = 0; from + n <= x.size(); ++n) {
      const std::span<const int16_t> s = std::span<const int16_t>(x).subspan(from, n);
      int64_t squares = 0;
      size_t crossings = 0;
      for (size_t i = 0; i < n; ++i) {
        squares += int64_t{s[i]} * s[i];
        if (i > 0 && int32_t{s[i]} * s[i - 1] < 0) ++crossings;
      }
      const auto got = squares_and_crossings(s);
      EXPECT_EQ(got.squares, squares) << from << "+" << n;
      EXPECT_EQ(got.crossings, crossings) << from << "+" << n;
      EXPECT_EQ(square_sum(s), squares) << from << "+" << n;
    }
}

}  // namespace
}  // namespace tovrek::media
