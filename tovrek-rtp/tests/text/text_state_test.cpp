// A call's text: the source latched from the first datagram accepted, the
// destination it answers to, received text raised as events, the direction.
#include <gtest/gtest.h>

#include "tovrek-rtp/text/text_state.hpp"

namespace tovrek::rtp {
namespace {

const Instant kStart = Instant::from_millis(50'000);

SocketAddress addr(const char* text) { return *SocketAddress::parse(text); }

TextState::Params params(bool redundancy) {
  TextState::Params p;
  p.sending = TextSettings::for_call(true, 30, redundancy, 100, 98);
  p.receiving.redundancy = redundancy;
  p.receiving.red_payload_type = 101;
  p.receiving.t140_payload_type = 99;
  p.ssrc = 0xAABBCCDD;
  p.sequence = 77;
  p.timestamp_base = 1;
  p.far_end = addr("192.0.2.1:6000");
  return p;
}

Bytes state_t140(uint16_t sequence, std::string_view text, uint8_t pt = 99) {
  TextPacket p;
  p.payload.assign(text.begin(), text.end());
  p.sequence = sequence;
  p.payload_type = pt;
  return TextStream::write_packet(p);
}

TEST(TextState, LatchesTheFirstSourceThatSendsText) {
  auto s = TextState::create(params(false), kStart);
  ASSERT_TRUE(s);
  const SocketAddress a = addr("198.51.100.7:7000");
  const SocketAddress b = addr("198.51.100.8:7000");
  // Not RTP, or not text: not accepted and nothing latched.
  EXPECT_FALSE(s->receive(Bytes{1, 2, 3}, b, kStart));
  EXPECT_FALSE(s->receive(state_t140(1, "x", 0), b, kStart));
  EXPECT_FALSE(s->latched());

  EXPECT_TRUE(s->receive(state_t140(1, "hi"), a, kStart + Duration::from_millis(5)));
  EXPECT_EQ(s->latched(), a);
  EXPECT_EQ(s->pop_event(), (TextReceived{"hi", 0}));
  EXPECT_FALSE(s->pop_event());
  // Another source, even on another port of the same host, is ignored.
  EXPECT_FALSE(s->receive(state_t140(2, "evil"), b, kStart));
  EXPECT_FALSE(s->receive(state_t140(2, "evil"), addr("198.51.100.7:7001"), kStart));
  EXPECT_FALSE(s->pop_event());

  // Replies go to the latched source.
  ASSERT_TRUE(s->send("ok"));
  auto out = s->poll(kStart + Duration::from_millis(10));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->destination, a);
  auto header = parse_rtp_header(out->datagram);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->payload_type, 98);
  EXPECT_EQ(header->ssrc, 0xAABBCCDDu);
  EXPECT_EQ(header->sequence, 77);
  EXPECT_EQ(header->timestamp, 11u);

  // A new far-end address from the descriptions drops the latch.
  s->set_far_end(addr("192.0.2.9:6000"));
  EXPECT_FALSE(s->latched());
  EXPECT_TRUE(s->receive(state_t140(2, "!"), b, kStart));
  EXPECT_EQ(s->latched(), b);
}

TEST(TextState, SendsToTheNegotiatedAddressUntilLatched) {
  auto s = TextState::create(params(false), kStart);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->next_deadline());
  ASSERT_TRUE(s->send("a"));
  EXPECT_EQ(s->next_deadline(), kStart);
  auto out = s->poll(kStart);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->destination, addr("192.0.2.1:6000"));
}

TEST(TextState, ReceiveOnlyDirectionSendsNothing) {
  TextState::Params p = params(false);
  p.may_send = false;
  auto s = TextState::create(p, kStart);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->send("queued"));
  EXPECT_FALSE(s->poll(kStart + Duration::from_secs(1)));
  EXPECT_FALSE(s->next_deadline());
  s->set_may_send(true);
  EXPECT_TRUE(s->poll(kStart + Duration::from_secs(1)));
}

TEST(TextState, LostTextCountedInTheEvent) {
  auto s = TextState::create(params(false), kStart);
  ASSERT_TRUE(s);
  const SocketAddress a = addr("198.51.100.7:7000");
  ASSERT_TRUE(s->receive(state_t140(1, "a\x08" "b\r\n\x07"), a, kStart));
  EXPECT_EQ(s->pop_event(), (TextReceived{"a\x08" "b\xE2\x80\xA8\x07", 0}));
  ASSERT_TRUE(s->receive(state_t140(4, "d"), a, kStart + Duration::from_millis(100)));
  EXPECT_FALSE(s->pop_event());
  EXPECT_EQ(s->next_deadline(), kStart + Duration::from_millis(1100));
  s->expire(kStart + Duration::from_millis(1099));
  EXPECT_FALSE(s->pop_event());
  s->expire(kStart + Duration::from_millis(1100));
  // Two packets lost: two marks, both counted.
  EXPECT_EQ(s->pop_event(), (TextReceived{"\xEF\xBF\xBD\xEF\xBF\xBD" "d", 2}));
}

TEST(TextState, TimesBeforeTheStartCountAsTheStart) {
  auto s = TextState::create(params(false), kStart);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->send("a"));
  auto out = s->poll(kStart - Duration::from_secs(5));
  ASSERT_TRUE(out);
  EXPECT_EQ(parse_rtp_header(out->datagram)->timestamp, 1u);
}

TEST(TextState, ReceivingPayloadTypesChecked) {
  using K = TextSettingsError::Kind;
  TextState::Params p = params(true);
  p.receiving.red_payload_type = 99;
  auto s = TextState::create(p, kStart);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind, K::SamePayloadTypes);
  p.receiving.red_payload_type = 128;
  EXPECT_EQ(TextState::create(p, kStart).error().kind, K::RedPayloadType);
  p = params(false);
  p.receiving.t140_payload_type = 200;
  EXPECT_EQ(TextState::create(p, kStart).error().kind, K::T140PayloadType);
  p = params(false);
  p.sending.interval = Duration::from_millis(50);
  EXPECT_EQ(TextState::create(p, kStart).error().kind, K::Interval);
}

TEST(TextState, ReplacingTheReceiverCollectsWhatItHeld) {
  TextState::Params p = params(false);
  p.receiving.char_limit = 2;
  auto s = TextState::create(p, kStart);
  ASSERT_TRUE(s);
  const SocketAddress a = addr("198.51.100.7:7000");
  ASSERT_TRUE(s->receive(state_t140(1, "abc"), a, kStart));
  EXPECT_EQ(s->pop_event(), (TextReceived{"ab\xEF\xBF\xBD", 1}));
  TextReceiverConfig next = p.receiving;
  next.t140_payload_type = 96;
  ASSERT_TRUE(s->replace_receiving(next));
  EXPECT_FALSE(s->receive(state_t140(2, "x"), a, kStart));
  EXPECT_TRUE(s->receive(state_t140(9, "y", 96), a, kStart));
  EXPECT_EQ(s->pop_event(), (TextReceived{"y", 0}));
}

}  // namespace
}  // namespace tovrek::rtp
