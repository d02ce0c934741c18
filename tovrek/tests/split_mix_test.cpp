#include "tovrek/session/split_mix.hpp"

#include <gtest/gtest.h>

namespace tovrek::engine {

using session::SplitMix64;

namespace {

// The reference generator's published outputs from seed 0.
TEST(SplitMix64, ReferenceOutputsFromSeedZero) {
  SplitMix64 rng(0);
  EXPECT_EQ(rng.next_u64(), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(rng.next_u64(), 0x6E789E6AA1B965F4ULL);
}

TEST(SplitMix64, UnitNumbersAreTheTopBitsScaledIntoHalfOpenRange) {
  SplitMix64 rng(0);
  EXPECT_DOUBLE_EQ(rng.next_unit(), 0xE220A839u / 4294967296.0);
  SplitMix64 first(0);
  EXPECT_NEAR(first.next_unit(), 0.88331, 1e-5);
  // The largest top half still stays below 1.
  EXPECT_LT(static_cast<double>(0xFFFFFFFFu) * 0x1p-32, 1.0);
  SplitMix64 many(12345);
  for (int i = 0; i < 1000; ++i) {
    const double u = many.next_unit();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

}  // namespace
}  // namespace tovrek::engine
