#include "tovrek-rtp/telephone_events.hpp"

#include <array>

#include <gtest/gtest.h>

namespace tovrek::rtp {
namespace {

using EventK = EventOutcome::Kind;
constexpr uint8_t kPt = 101;

std::array<uint8_t, 4> event(uint8_t code, bool end, uint8_t volume, uint16_t duration) {
  return {code, static_cast<uint8_t>((end ? 0x80 : 0) | volume), static_cast<uint8_t>(duration >> 8),
          static_cast<uint8_t>(duration)};
}

EventOutcome feed(DtmfReceiver& r, uint32_t ts, std::array<uint8_t, 4> payload, uint8_t pt = kPt) {
  auto out = r.on_packet(payload, ts, pt);
  EXPECT_TRUE(out);
  return out ? *out : EventOutcome{};
}

TEST(TelephoneEvents, RunWithRepeatedEndsReportsOnce) {
  DtmfReceiver r(kPt);
  EXPECT_EQ(feed(r, 1000, event(5, false, 10, 160)).kind, EventK::Pending);
  EXPECT_EQ(feed(r, 1000, event(5, false, 10, 320)).kind, EventK::Pending);
  const EventOutcome done = feed(r, 1000, event(5, true, 12, 480));
  ASSERT_EQ(done.kind, EventK::Completed);
  EXPECT_EQ(done.completed, (ReceivedEvent{'5', 1000, 480, 5, 12}));
  EXPECT_EQ(feed(r, 1000, event(5, true, 12, 480)).kind, EventK::Ignored);
  EXPECT_EQ(feed(r, 1000, event(5, true, 12, 480)).kind, EventK::Ignored);
  EXPECT_FALSE(r.finish());
}

TEST(TelephoneEvents, LostEndsCompleteOnTheNextEvent) {
  DtmfReceiver r(kPt);
  feed(r, 1000, event(11, false, 10, 160));
  feed(r, 1000, event(11, false, 10, 800));
  feed(r, 1000, event(11, false, 10, 640));  // reordered: the longest duration stays
  const EventOutcome next = feed(r, 3000, event(1, false, 10, 160));
  ASSERT_EQ(next.kind, EventK::Completed);
  EXPECT_EQ(next.completed, (ReceivedEvent{'#', 1000, 800, 11, 10}));
  // The new event is now in progress, and finish reports it once.
  auto finished = r.finish();
  ASSERT_TRUE(finished);
  EXPECT_EQ(*finished, (ReceivedEvent{'1', 3000, 160, 1, 10}));
  EXPECT_FALSE(r.finish());
  EXPECT_EQ(feed(r, 3000, event(1, true, 10, 480)).kind, EventK::Ignored);
}

TEST(TelephoneEvents, LoneEndOlderPacketsAndOtherTypes) {
  DtmfReceiver r(kPt);
  const EventOutcome lone = feed(r, 5000, event(16, true, 3, 400));
  ASSERT_EQ(lone.kind, EventK::Completed);
  EXPECT_EQ(lone.completed, (ReceivedEvent{std::nullopt, 5000, 400, 16, 3}));
  EXPECT_EQ(feed(r, 4000, event(2, false, 3, 160)).kind, EventK::Ignored);
  EXPECT_EQ(feed(r, 5000, event(2, false, 3, 160)).kind, EventK::Ignored);
  EXPECT_EQ(feed(r, 6000, event(2, false, 3, 160), 0).kind, EventK::Ignored);
  EXPECT_EQ(feed(r, 6000, event(2, false, 3, 160)).kind, EventK::Pending);
  EXPECT_EQ(feed(r, 5500, event(2, false, 3, 160)).kind, EventK::Ignored);  // before the active one
  // The timestamp order wraps with the RTP clock.
  DtmfReceiver w(kPt);
  feed(w, 0xFFFFFF00u, event(3, false, 0, 160));
  EXPECT_EQ(feed(w, 0x00000100u, event(4, false, 0, 160)).kind, EventK::Completed);
}

TEST(TelephoneEvents, ShortPayloadChangesNothing) {
  DtmfReceiver r(kPt);
  feed(r, 1000, event(7, false, 0, 160));
  const std::array<uint8_t, 3> three{7, 0x80, 0};
  auto out = r.on_packet(three, 1000, kPt);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), EventTooShort{3});
  EXPECT_EQ(to_string(out.error()), "a telephone-event payload of 3 bytes, and an event needs 4");
  // Another payload type is ignored before its length is looked at.
  auto other = r.on_packet(three, 1000, 0);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->kind, EventK::Ignored);
  auto finished = r.finish();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->duration, 160);
}

TEST(TelephoneEvents, Keys) {
  const char* keys = "0123456789*#ABCD";
  for (uint8_t code = 0; code < 16; ++code) EXPECT_EQ(event_digit(code), keys[code]);
  EXPECT_FALSE(event_digit(16));
  EXPECT_FALSE(event_digit(255));
  EXPECT_EQ(to_string(ReceivedEvent{'*', 1, 2, 10, 3}),
            "ReceivedEvent { digit: Some('*'), timestamp: 1, duration: 2, event: 10, volume: 3 }");
}

}  // namespace
}  // namespace tovrek::rtp
