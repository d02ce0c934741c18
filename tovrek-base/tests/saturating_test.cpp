#include "tovrek-base/saturating.hpp"

#include <cstdint>

#include <gtest/gtest.h>

namespace tovrek {
namespace {

static_assert(saturating_add<uint64_t>(UINT64_MAX - 1, 1) == UINT64_MAX);
static_assert(saturating_add<uint64_t>(UINT64_MAX, UINT64_MAX) == UINT64_MAX);
static_assert(saturating_add<uint32_t>(UINT32_MAX - 5, 5) == UINT32_MAX);
static_assert(saturating_add<uint32_t>(UINT32_MAX - 5, 6) == UINT32_MAX);
static_assert(saturating_add<uint8_t>(200, 100) == 255);

TEST(Saturating, SumsBelowTheMaximumAreExact) {
  EXPECT_EQ(saturating_add<uint64_t>(2, 3), 5u);
  EXPECT_EQ(saturating_add<uint32_t>(0, 0), 0u);
  EXPECT_EQ(saturating_add<uint32_t>(UINT32_MAX - 6, 5), UINT32_MAX - 1);
  EXPECT_EQ(saturating_add<uint8_t>(100, 155), 255);
}

}  // namespace
}  // namespace tovrek
