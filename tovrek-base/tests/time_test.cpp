#include "tovrek-base/time.hpp"

#include <gtest/gtest.h>

#include "tovrek-base/format.hpp"

namespace tovrek {
namespace {

TEST(Duration, ConvertsUnitsAndCarriesNanoseconds) {
  EXPECT_EQ(Duration::from_millis(1250).secs(), 1u);
  EXPECT_EQ(Duration::from_millis(1250).subsec_nanos(), 250'000'000u);
  EXPECT_EQ(Duration::from_parts(1, 2'500'000'000).secs(), 3u);
  EXPECT_EQ(Duration::from_micros(1'500'001).as_micros(), 1'500'001u);
  EXPECT_EQ(Duration::from_nanos(1'999'999).as_millis(), 1u);
  EXPECT_EQ(Duration::max().as_nanos(), UINT64_MAX);
}

TEST(Duration, ArithmeticSaturates) {
  EXPECT_EQ(Duration::max() + Duration::from_nanos(1), Duration::max());
  EXPECT_EQ(Duration::from_millis(5) - Duration::from_millis(7), Duration::zero());
  EXPECT_EQ(Duration::from_millis(1500) - Duration::from_millis(600), Duration::from_millis(900));
  EXPECT_EQ(Duration::from_millis(500) + Duration::from_millis(700), Duration::from_millis(1200));
  EXPECT_EQ(Duration::from_millis(500) * 4, Duration::from_secs(2));
  EXPECT_EQ(Duration::max() * 2, Duration::max());
  EXPECT_EQ(Duration::from_secs(1).divided_by(3).as_nanos(), 333'333'333u);
}

TEST(Instant, CheckedAddRefusesOverflowAndDifferenceSaturates) {
  Instant t = Instant::from_millis(1000);
  EXPECT_EQ(t.checked_add(Duration::from_millis(999))->subsec_nanos(), 999'000'000u);
  EXPECT_FALSE(Instant::max().checked_add(Duration::from_nanos(1)).has_value());
  EXPECT_FALSE(Instant::from_parts(UINT64_MAX, 999'999'999).checked_add(Duration::from_nanos(1)).has_value());
  EXPECT_EQ(Instant::from_millis(10) - Instant::from_millis(30), Duration::zero());
  EXPECT_EQ(Instant::from_millis(30) - Instant::from_millis(10), Duration::from_millis(20));
  EXPECT_LT(Instant::from_millis(1), Instant::from_millis(2));
}

TEST(Duration, PrintsThroughFmt) { EXPECT_EQ(fmt::format("{}", Duration::from_millis(1250)), "1.250s"); }

}  // namespace
}  // namespace tovrek
