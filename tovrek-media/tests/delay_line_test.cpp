// The look-ahead of the tone measurements: which detection each block leaves
// with, and when it leaves.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tovrek-media/inband/delay_line.hpp"

namespace tovrek::media {
namespace {

TEST(MeasureDelayLine, ABlockLeavesOnceDepthBlocksWaitWithTheStrongestDetectionItWaitedFor) {
  MeasureDelayLine line(3);
  EXPECT_FALSE(line.push(0, 1.0, std::nullopt));
  EXPECT_FALSE(line.push(1, 2.0, DelayAnnotation{5, 0.4}));
  // A stronger detection marks all three blocks; the oldest leaves with it.
  auto first = line.push(2, 3.0, DelayAnnotation{7, 0.9});
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (DelayEntry{DelayAnnotation{7, 0.9}, 0, 1.0}));
  // A weaker one marks only the block that had none.
  auto second = line.push(3, 4.0, DelayAnnotation{5, 0.5});
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (DelayEntry{DelayAnnotation{7, 0.9}, 1, 2.0}));
  EXPECT_EQ(line.push(4, 5.0, std::nullopt), (DelayEntry{DelayAnnotation{7, 0.9}, 2, 3.0}));
  EXPECT_EQ(line.push(5, 6.0, std::nullopt), (DelayEntry{DelayAnnotation{5, 0.5}, 3, 4.0}));
  EXPECT_EQ(line.push(6, 7.0, std::nullopt), (DelayEntry{std::nullopt, 4, 5.0}));
  EXPECT_EQ(line.size(), 2u);
}

TEST(MeasureDelayLine, ANanScoreMarksNothing) {
  MeasureDelayLine line(2);
  EXPECT_FALSE(line.push(0, 1.0, std::nullopt));
  auto out = line.push(1, 1.0, DelayAnnotation{3, std::numeric_limits<double>::quiet_NaN()});
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->annotation);
  out = line.push(2, 1.0, DelayAnnotation{4, 0.2});
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->annotation);  // the block pushed with the NaN took the next detection
  EXPECT_EQ(out->annotation->id, 4u);
}

TEST(MeasureDelayLine, ADepthOfOneOrZeroHandsEachBlockStraightBack) {
  for (const size_t depth : {size_t{0}, size_t{1}}) {
    MeasureDelayLine line(depth);
    EXPECT_EQ(line.push(9, 2.5, DelayAnnotation{1, 1.0}), (DelayEntry{DelayAnnotation{1, 1.0}, 9, 2.5})) << depth;
    EXPECT_EQ(line.size(), 0u);
  }
}

}  // namespace
}  // namespace tovrek::media
