#include "tovrek-audio/sample_ring.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace tovrek::audio {
namespace {

std::vector<int16_t> iota(size_t n, int16_t first) {
  std::vector<int16_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

TEST(SampleRing, CapacityIsTheNextPowerOfTwoWithinLimits) {
  struct Case {
    uint64_t request, capacity;
  } cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 4}, {5, 8}, {26496, 32768}, {4194304, 4194304}, {5000000, 4194304}};
  for (auto& c : cases) EXPECT_EQ(SampleRing(c.request).capacity(), c.capacity) << c.request;
}

TEST(SampleRing, StartsEmptyAndZeroFilled) {
  SampleRing ring(8);
  EXPECT_EQ(ring.free(), 8u);
  EXPECT_EQ(ring.queued(), 0u);
  std::vector<int16_t> out(4, 9);
  EXPECT_EQ(ring.read(out), 0u);
  EXPECT_FALSE(ring.read_exact(out));
  EXPECT_EQ(out, std::vector<int16_t>(4, 9));
  EXPECT_TRUE(ring.read_exact(std::span<int16_t>{}));
}

TEST(SampleRing, PartialWriteFillsWhatIsFreeAndExactWriteRefuses) {
  SampleRing ring(8);
  ASSERT_EQ(ring.write(iota(5, 1)), 5u);
  auto ten = iota(10, 100);
  EXPECT_FALSE(ring.write_exact(ten));
  EXPECT_EQ(ring.queued(), 5u);
  EXPECT_EQ(ring.write(ten), 3u);
  EXPECT_EQ(ring.free(), 0u);
  std::vector<int16_t> out(8);
  EXPECT_EQ(ring.read(out), 8u);
  EXPECT_EQ(out, (std::vector<int16_t>{1, 2, 3, 4, 5, 100, 101, 102}));
}

TEST(SampleRing, ReadsAcrossTheEndInOrderWhileCountsKeepGrowing) {
  SampleRing ring(8);
  std::vector<int16_t> out(6);
  int16_t next = 0;
  int16_t expect = 0;
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(ring.write_exact(iota(6, next)));
    next = static_cast<int16_t>(next + 6);
    ASSERT_TRUE(ring.read_exact(out));
    EXPECT_EQ(out, iota(6, expect)) << round;
    expect = static_cast<int16_t>(expect + 6);
  }
  EXPECT_EQ(ring.write_count(), 30u);
  EXPECT_EQ(ring.read_count(), 30u);
  EXPECT_EQ(ring.queued(), 0u);
}

TEST(SampleRing, PartialReadTakesWhatIsQueued) {
  SampleRing ring(16);
  ring.write(iota(3, 7));
  std::vector<int16_t> out(10, -1);
  EXPECT_EQ(ring.read(out), 3u);
  EXPECT_EQ(std::vector<int16_t>(out.begin(), out.begin() + 4), (std::vector<int16_t>{7, 8, 9, -1}));
}

}  // namespace
}  // namespace tovrek::audio
