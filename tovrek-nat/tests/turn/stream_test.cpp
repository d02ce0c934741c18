// Framing of a host-carried stream to the TURN server.
#include <gtest/gtest.h>

#include "tovrek-nat/tests/turn/fixture.hpp"

namespace tovrek::nat {
namespace {

using namespace test;

// The length is written as given, so a value such as 6 yields a deliberately malformed message.
// 0x0113 is an Allocate error response.
Bytes stun_with_length(uint16_t length) {
  Bytes b(20 + length, 0);
  store_be16(b.data(), 0x0113);
  store_be16(b.data() + 2, length);
  store_be32(b.data() + 4, kStunMagicCookie);
  return b;
}

// The 28 bytes arrive as 3, 20 and 5: first the length field is incomplete, then the header is
// whole but five body bytes are missing. Waiting is a successful result holding no message,
// distinct from a framing error.
TEST(TurnStream, MessageSplitOverReadsWaitsForAllOfIt) {
  TurnStreamBuffer buffer;
  Bytes m = stun_with_length(8);
  buffer.append(ByteSpan(m).first(3));
  EXPECT_FALSE(buffer.next_message()->has_value());
  buffer.append(ByteSpan(m).subspan(3, 20));
  EXPECT_FALSE(buffer.next_message()->has_value());
  buffer.append(ByteSpan(m).subspan(23));
  auto got = buffer.next_message();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(Bytes((*got)->begin(), (*got)->end()), m);
  EXPECT_FALSE(buffer.next_message()->has_value());
}

TEST(TurnStream, ChannelDataSkipsItsPadding) {
  TurnStreamBuffer buffer;
  // Four header bytes and a 5-byte payload make 9, which a stream pads to 12.
  Bytes frame{0x40, 0x00, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o', 0, 0};
  buffer.append(frame);
  EXPECT_FALSE(buffer.next_message()->has_value());  // 11 of 12 bytes
  // The first zero completes the padding; the other four bytes are an empty frame on channel
  // 0x4001, found only if the padding was skipped exactly.
  Bytes rest{0, 0x40, 0x01, 0x00, 0x00};
  buffer.append(rest);
  auto got = buffer.next_message();
  ASSERT_TRUE(got && *got);
  // The returned frame leaves out the padding: 4 + 5 bytes.
  EXPECT_EQ((*got)->size(), 9u);
  auto next = buffer.next_message();
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(Bytes((*next)->begin(), (*next)->end()), (Bytes{0x40, 0x01, 0x00, 0x00}));
}

TEST(TurnStream, FramingErrorsCloseTheClientForGood) {
  struct Case {
    Bytes bytes;
    const char* text;
  };
  for (const Case& c : {Case{stun_with_length(6), "length 6 is not a multiple of four"},
                        Case{Bytes{0x80, 0x00, 0x00, 0x00}, "a frame starting with 0x80"}}) {
    SCOPED_TRACE(c.text);
    Turn t(udp_settings(true));
    ASSERT_TRUE(t.client.allocate(at_ms(0)));
    t.sent();
    t.client.stream_receive(c.bytes);
    // Filled beforehand so that the check below shows the failed call empties it.
    Bytes out{1, 2, 3};
    auto r = t.client.process_stream(out, at_ms(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(to_string(r.error()), c.text);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(t.client.state(), TurnState::Closed);
    auto events = t.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(to_string(events[0].error), "the connection to the server closed");
    // After the failure new bytes are not kept, and a later call reports the same error again.
    t.client.stream_receive(stun_with_length(0));
    EXPECT_EQ(t.client.stream_buffer().pending(), 0u);
    auto again = t.client.process_stream(out, at_ms(2));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), r.error());
  }
}

TEST(TurnStream, AnswersArriveThroughTheStream) {
  Turn t(udp_settings(true));
  ASSERT_TRUE(t.client.allocate(at_ms(0)));
  Bytes challenge_bytes = answer(t.one_sent(), StunClass::ErrorResponse, challenge(401, "example.org", "n"));
  // Two reads, the second carrying the rest of the answer.
  t.client.stream_receive(ByteSpan(challenge_bytes).first(10));
  Bytes out;
  // Ten bytes are less than the 20-byte STUN header, so nothing can be parsed yet.
  EXPECT_FALSE(t.client.process_stream(out, at_ms(1))->has_value());
  t.client.stream_receive(ByteSpan(challenge_bytes).subspan(10));
  auto r = t.client.process_stream(out, at_ms(1));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->kind, TurnInput::Kind::Consumed);
  EXPECT_EQ(out, challenge_bytes);
  // The one message is the client's reply to the challenge, so the stream path drives the 401
  // round as a datagram does.
  EXPECT_EQ(t.sent().size(), 1u);
}

TEST(TurnStream, ClosedStreamClosesOnlyStreamClients) {
  Turn stream(udp_settings(true));
  stream.client.stream_closed();
  EXPECT_EQ(stream.client.state(), TurnState::Closed);
  EXPECT_EQ(to_string(stream.events().at(0).error), "the connection to the server closed");

  // On a UDP client both stream calls have no effect: no state change, no buffered bytes and no
  // event.
  Turn udp;
  udp.client.stream_closed();
  udp.client.stream_receive(stun_with_length(0));
  EXPECT_EQ(udp.client.state(), TurnState::Idle);
  EXPECT_EQ(udp.client.stream_buffer().pending(), 0u);
  EXPECT_TRUE(udp.events().empty());
}

}  // namespace
}  // namespace tovrek::nat
