#include "tovrek-media/mixing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace tovrek::media {
namespace {

using Sources = std::vector<std::span<const std::int16_t>>;

std::int16_t mix_one(std::vector<std::vector<std::int16_t>> sources, std::vector<std::int32_t> gains) {
  Sources views(sources.begin(), sources.end());
  std::int16_t out[1] = {123};
  mix_sources_q15(out, views, gains);
  return out[0];
}

TEST(MixSources, SaturationAndRounding) {
  struct Case {
    std::vector<std::vector<std::int16_t>> sources;
    std::vector<std::int32_t> gains;
    std::int16_t expected;
  } cases[] = {
      {{{32767}, {32767}}, {16384, 16384}, 32767},
      {{{-32768}, {-32768}}, {16384, 16384}, -32768},
      {{{20000}, {20000}}, {32768, 32768}, 32767},
      {{{-20000}, {-20000}}, {32768, 32768}, -32768},
      {{{3}}, {16384}, 2},    // 1.5 rounds away from zero
      {{{-3}}, {16384}, -2},  // -1.5 too
      {{{1}}, {16383}, 0},    // just below one half
      {{{-1}}, {16384}, -1},  // exactly minus one half
      {{{1000}}, {-32768}, -1000},
      {{{30000}}, {std::numeric_limits<std::int32_t>::max()}, 32767},
      {{{-32768}, {-32768}}, {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max()},
       -32768},
      {{{7}}, {0}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(mix_one(c.sources, c.gains), c.expected);
}

TEST(MixSources, ShortSourcesAndMissingGains) {
  const std::vector<std::int16_t> a = {100, 100, 100, 100};
  const std::vector<std::int16_t> b = {10, 10};
  const std::vector<std::int16_t> c = {1, 1, 1, 1};
  const Sources sources = {a, b, c};
  const std::vector<std::int32_t> gains = {32768, 32768};  // the third is taken at unity
  std::vector<std::int16_t> out(4);
  mix_sources_q15(out, sources, gains);
  EXPECT_EQ(out, (std::vector<std::int16_t>{111, 111, 101, 101}));
}

TEST(MixSources, EmptyOutputAndNoSources) {
  std::vector<std::int16_t> out(3, 9);
  mix_sources_q15(out, {}, {});
  EXPECT_EQ(out, (std::vector<std::int16_t>{0, 0, 0}));
  const std::vector<std::int16_t> a = {1};
  const Sources sources = {a};
  mix_sources_q15({}, sources, {});  // nothing to write, nothing happens
}

TEST(MixInto, SaturatesAndLeavesTheRest) {
  std::vector<std::int16_t> dst = {10000, -10000, 5};
  const std::vector<std::int16_t> src = {30000, -30000, -5};
  mix_into_saturating(dst, src);
  EXPECT_EQ(dst, (std::vector<std::int16_t>{32767, -32768, 0}));

  std::vector<std::int16_t> longer(20, 1);
  const std::vector<std::int16_t> ten(10, 2);
  mix_into_saturating(longer, ten);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(longer[i], i < 10 ? 3 : 1);
}

TEST(ShiftFormulas, ClampedRatios) {
  EXPECT_DOUBLE_EQ(shift_forward(100, 20, 0.25, 0.1), 113);
  EXPECT_DOUBLE_EQ(shift_back(100, 20, 0.25, 0.1), 87);
  EXPECT_DOUBLE_EQ(shift_forward(100, 20, -1, 0), 120);  // x below 0 counts as 0
  EXPECT_DOUBLE_EQ(shift_forward(100, 20, 2, 0), 100);   // above 1 as 1
  EXPECT_DOUBLE_EQ(shift_forward(100, 20, 1, 3), 90);    // y above 0.5 as 0.5
  EXPECT_DOUBLE_EQ(shift_back(100, 20, 1, -1), 100);     // y below 0 as 0
  EXPECT_TRUE(std::isnan(shift_forward(100, 20, NAN, 0)));
  EXPECT_TRUE(std::isnan(shift_back(100, 20, 0, NAN)));
}

}  // namespace
}  // namespace tovrek::media
