// The next poll a host is told: never before its deadline.
#include <gtest/gtest.h>

#include "tovrek-ffi/events/poll_step.hpp"

namespace tovrek::ffi {
namespace {

TEST(PollStep, NextPollRoundsUpToTheMillisecond) {
  const Instant now = Instant::from_parts(100, 400'000);  // 0.4 ms into a millisecond
  const struct {
    Duration left;
    uint64_t ms;
  } cases[] = {
      {Duration{}, 0},
      {Duration::from_micros(300), 1},
      {Duration::from_millis(1), 1},
      {Duration::from_micros(1200), 2},
      {Duration::from_millis(20), 20},
  };
  for (const auto& c : cases) EXPECT_EQ(millis_until(now, now + c.left), c.ms) << c.left.as_nanos() << " ns";
  EXPECT_EQ(millis_until(now, Instant::from_parts(100, 0)), 0u);
}

}  // namespace
}  // namespace tovrek::ffi
