// RTP/AVPF bookkeeping: which sequence numbers are asked for, how they fold
// into Generic NACK items, when early packets may leave, and what the
// trr-int limit lets a regular slot carry.
#include <vector>

#include <gtest/gtest.h>

#include "tovrek-rtp/rtcp/feedback.hpp"

namespace tovrek::rtp {
namespace {

const Instant kT0 = Instant::from_millis(10'000);
const Duration kSecond = Duration::from_secs(1);

FeedbackState nack_state(std::optional<Duration> trr = std::nullopt) {
  return FeedbackState(Negotiated{true, trr, false}, kT0, kSecond);
}

TEST(Feedback, GapIsListedAndFolded) {
  FeedbackState f = nack_state();
  f.on_received(9, kT0);
  f.on_received(13, kT0);
  EXPECT_EQ(f.missing, (std::vector<uint16_t>{10, 11, 12}));
  EXPECT_EQ(fold_nack_items(f.missing), (std::vector<NackItem>{{10, 0b11}}));
  f.on_received(11, kT0);  // late arrival leaves the list
  EXPECT_EQ(f.take_nack_items(), (std::vector<NackItem>{{10, 0b10}}));
  EXPECT_TRUE(f.missing.empty());
}

TEST(Feedback, GapLimits) {
  FeedbackState f = nack_state();
  f.on_received(1000, kT0);
  f.on_received(1065, kT0);  // 65 ahead: never asked for
  EXPECT_TRUE(f.missing.empty());
  f.on_received(1129, kT0);  // 64 ahead: 63 entries
  EXPECT_EQ(f.missing.size(), 63u);
  f.on_received(1135, kT0);
  EXPECT_EQ(f.missing.size(), 64u);
  EXPECT_EQ(f.missing.back(), 1130);
}

TEST(Feedback, GapAcrossTheWrap) {
  FeedbackState f = nack_state();
  f.on_received(65534, kT0);
  f.on_received(1, kT0);
  EXPECT_EQ(f.missing, (std::vector<uint16_t>{65535, 0}));
  EXPECT_EQ(f.take_nack_items(), (std::vector<NackItem>{{65535, 0b1}}));
}

TEST(Feedback, Folding) {
  EXPECT_EQ(fold_nack_items(std::vector<uint16_t>{100, 101, 116}), (std::vector<NackItem>{{100, 0x8001}}));
  EXPECT_EQ(fold_nack_items(std::vector<uint16_t>{100, 117}), (std::vector<NackItem>{{100, 0}, {117, 0}}));
  EXPECT_EQ(fold_nack_items(std::vector<uint16_t>{100, 120, 101}),
            (std::vector<NackItem>{{100, 0}, {120, 0}, {101, 0}}));
  EXPECT_EQ(fold_nack_items(std::vector<uint16_t>{100, 101, 101, 100}), (std::vector<NackItem>{{100, 1}}));
}

TEST(Feedback, WithoutNackNothingIsListed) {
  FeedbackState f(Negotiated{false, std::nullopt, false}, kT0, kSecond);
  f.on_received(9, kT0);
  f.on_received(13, kT0);
  EXPECT_TRUE(f.missing.empty());
  EXPECT_FALSE(f.early_at);
  EXPECT_EQ(f.next_regular, kT0 + kSecond);
}

TEST(Feedback, OneEarlyPacketPerInterval) {
  FeedbackState f = nack_state();
  const Instant t1 = kT0 + Duration::from_millis(300);
  f.on_received(1, t1);
  f.on_received(3, t1);
  ASSERT_EQ(f.early_at, t1);
  EXPECT_FALSE(f.allow_early);
  // The regular schedule moves on by one interval.
  EXPECT_EQ(f.next_regular, kT0 + kSecond + kSecond);
  EXPECT_EQ(f.last_regular, kT0 + kSecond);
  // A second gap before the early packet left joins it.
  f.on_received(5, t1 + Duration::from_millis(5));
  EXPECT_EQ(f.early_at, t1);
  EXPECT_EQ(f.missing, (std::vector<uint16_t>{2, 4}));
  // Once it left, a new gap waits for the regular slot.
  f.early_at.reset();
  (void)f.take_nack_items();
  f.on_received(7, t1 + Duration::from_millis(10));
  EXPECT_FALSE(f.early_at);
  EXPECT_EQ(f.missing, (std::vector<uint16_t>{6}));
  // The regular slot re-arms it.
  EXPECT_EQ(f.on_regular(true, kSecond, 0.5), RegularSlot::Full);
  EXPECT_TRUE(f.allow_early);
}

TEST(Feedback, TrrIntLimitsFullReports) {
  FeedbackState f = nack_state(Duration::from_secs(5));
  f.last_full = Instant{};
  f.last_regular = Instant{};
  f.next_regular = Instant{} + kSecond;
  // Slots at 1 to 4 s: feedback-only when something is missing, else suppressed.
  EXPECT_EQ(f.on_regular(true, kSecond, 0.5), RegularSlot::FeedbackOnly);
  EXPECT_EQ(f.on_regular(false, kSecond, 0.5), RegularSlot::Suppress);
  EXPECT_EQ(f.on_regular(true, kSecond, 0.5), RegularSlot::FeedbackOnly);
  EXPECT_EQ(f.on_regular(false, kSecond, 0.5), RegularSlot::Suppress);
  EXPECT_EQ(f.next_regular, Instant{} + Duration::from_secs(5));
  EXPECT_EQ(f.on_regular(false, kSecond, 0.5), RegularSlot::Full);
  EXPECT_EQ(f.last_full, Instant{} + Duration::from_secs(5));
  EXPECT_EQ(f.next_regular, Instant{} + Duration::from_secs(6));
}

TEST(Feedback, FirstSlotIsFullAndZeroTrrAlwaysFull) {
  FeedbackState f = nack_state(Duration::from_secs(5));
  EXPECT_EQ(f.on_regular(false, kSecond, 0.5), RegularSlot::Full);  // no full report yet
  FeedbackState z = nack_state();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(z.on_regular(false, kSecond, 0.9), RegularSlot::Full);
  // A random value that is not finite takes trr as it is.
  FeedbackState n = nack_state(Duration::from_secs(2));
  n.last_full = kT0;
  n.next_regular = kT0 + Duration::from_secs(2);
  EXPECT_EQ(n.on_regular(false, kSecond, std::numeric_limits<double>::quiet_NaN()), RegularSlot::Full);
}

TEST(Feedback, UpdateAndCounts) {
  FeedbackState f = nack_state(Duration::from_secs(3));
  f.on_received(1, kT0);
  f.on_received(4, kT0);
  f.update(Negotiated{false, Duration::from_secs(9), true});
  EXPECT_TRUE(f.missing.empty());
  EXPECT_TRUE(f.reduced_size);
  EXPECT_EQ(f.trr, Duration::from_secs(3));

  const std::vector<NackItem> items{{100, 0x0005}, {300, 0}};
  f.count_sent(false, items);
  EXPECT_TRUE(f.full_sent);
  f.count_sent(true, {});
  EXPECT_EQ(f.counts.nacks_sent, 1u);
  EXPECT_EQ(f.counts.packets_nacked, 4u);
  EXPECT_EQ(f.counts.reduced_size_packets, 1u);

  f.forget_source();
  EXPECT_FALSE(f.highest);
}

}  // namespace
}  // namespace tovrek::rtp
