// Permissions, channel bindings, their timers, and relayed data both ways.
#include <gtest/gtest.h>

#include "tovrek-nat/tests/turn/fixture.hpp"

namespace tovrek::nat {
namespace {

using namespace test;

// Starts from a finished allocation and follows what is built on it: permissions per peer address,
// channels per peer address and port, and the data that passes through them. A request is taken
// from the client's queue and answered with a signed success or error at a chosen time, and the
// resulting events, records and deadlines are checked. Permissions last 300 s and channels 600 s
// from the success, both renewed 60 s before the end. Numbers and dropped peers are remembered for
// a while, so that late answers and reused channels do no harm.
const SocketAddress kPeer = addr("203.0.113.5:7000");
const SocketAddress kPeer2 = addr("203.0.113.6:7000");

// SetUp() drains the events of the allocation, so the tests count from an empty queue. The key is
// the one the client derived from the challenge, without which the answers below would not verify.
struct Allocated : ::testing::Test {
  Turn t;
  LongTermKey key = md5_key();
  void SetUp() override {
    allocate_through_challenge(t);
    t.events();
  }
  void succeed(const Bytes& request, uint64_t ms) {
    t.feed(answer(request, StunClass::SuccessResponse, nullptr, &key), at_ms(ms));
  }
  void fail_with(const Bytes& request, uint16_t code, uint64_t ms) {
    t.feed(answer(request, StunClass::ErrorResponse, [&](StunWriter& w) { ASSERT_TRUE(w.add_error_code(code, "x")); },
                  &key),
           at_ms(ms));
  }
  // Binds a channel to `peer` at `ms` and answers both requests with success.
  uint16_t bind(const SocketAddress& peer, uint64_t ms) {
    auto n = t.client.bind_channel(peer, at_ms(ms));
    EXPECT_TRUE(n);
    for (const Bytes& b : t.sent()) succeed(b, ms);
    t.fill();
    // 0 lies outside the channel range, which starts at 0x4000, so a refused binding cannot be
    // mistaken for a number.
    return n.value_or(0);
  }
};

TEST_F(Allocated, PermissionIsAskedGrantedAndRefreshed) {
  t.client.want_permission(kPeer.ip(), at_ms(1000));
  Bytes cp = t.one_sent();
  auto m = StunMessage::parse_whole(cp);
  ASSERT_EQ(m->method(), turn_method::CreatePermission);
  // The port is 0 because a permission covers an IP address, whatever port the peer uses.
  EXPECT_EQ(decode_xor_address(m->find(attr::XorPeerAddress)->value, m->transaction_id()),
            SocketAddress(kPeer.ip(), 0));
  EXPECT_FALSE(t.client.has_live_permission(kPeer.ip()));
  succeed(cp, 1000);
  auto events = t.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, TurnEvent::Kind::PermissionInstalled);
  EXPECT_EQ(events[0].address, kPeer.ip());
  EXPECT_TRUE(t.client.has_live_permission(kPeer.ip()));
  // Both times count from the success at 1000 ms: 1000 + 300000 for the expiry and 1000 + 240000
  // for the refresh.
  EXPECT_EQ(t.client.permissions()[0].expiry, at_ms(301000));
  EXPECT_EQ(t.client.next_deadline(), at_ms(241000));
  t.client.handle_timeout(at_ms(241000));
  EXPECT_EQ(StunMessage::parse_whole(t.one_sent())->method(), turn_method::CreatePermission);
  // While the refresh is in flight its due time (241 s, passed) no longer
  // counts: the retransmission does.
  EXPECT_EQ(t.client.next_deadline(), at_ms(241500));
}

TEST_F(Allocated, ChannelBindSuccessMovesThePermission) {
  t.client.want_permission(kPeer.ip(), at_ms(0));
  succeed(t.one_sent(), 0);
  t.events();
  ASSERT_EQ(t.client.bind_channel(kPeer, at_ms(100000)), 0x4000);
  // With a live permission the ChannelBind goes out alone; without one, a CreatePermission
  // precedes it.
  Bytes cb = t.one_sent();
  auto m = StunMessage::parse_whole(cb);
  ASSERT_EQ(m->method(), turn_method::ChannelBind);
  EXPECT_EQ(Bytes(m->find(attr::ChannelNumber)->value.begin(), m->find(attr::ChannelNumber)->value.end()),
            (Bytes{0x40, 0x00, 0, 0}));
  succeed(cb, 100000);
  auto events = t.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, TurnEvent::Kind::ChannelBound);
  EXPECT_EQ(events[1].channel, 0x4000);
  // The binding also renews the permission, from the success at 100 s: refresh at 100 + 240 = 340
  // s, expiry at 100 + 300 = 400 s. The channel itself gets 100 + 540 and 100 + 600.
  EXPECT_EQ(t.client.permissions()[0].refresh_at, at_ms(340000));
  EXPECT_EQ(t.client.permissions()[0].expiry, at_ms(400000));
  EXPECT_EQ(t.client.channels()[0].refresh_at, at_ms(640000));
  EXPECT_EQ(t.client.channels()[0].expiry, at_ms(700000));
}

TEST_F(Allocated, ChannelNumbersAreHeldAfterAFailure) {
  ASSERT_EQ(t.client.bind_channel(kPeer, at_ms(0)), 0x4000);
  auto sent = t.sent();  // CreatePermission, ChannelBind
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(t.client.bind_channel(kPeer2, at_ms(0)), 0x4001);
  t.sent();
  // Just the ChannelBind is refused. Number 0x4000 stays tied to kPeer all the same: the third
  // peer gets 0x4002, and kPeer gets 0x4000 back when it asks again.
  fail_with(sent[1], 403, 10);
  auto events = t.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, TurnEvent::Kind::ChannelFailed);
  EXPECT_EQ(to_string(events[0].error), "refused by the server's administrator");
  const SocketAddress third = addr("203.0.113.7:7000");
  EXPECT_EQ(t.client.bind_channel(third, at_ms(20)), 0x4002);
  EXPECT_EQ(t.client.bind_channel(kPeer, at_ms(30)), 0x4000);
  t.client.drop_peer(kPeer.ip(), at_ms(40));
  t.client.drop_peer(third.ip(), at_ms(40));
  // Once the hold of 0x4002 has passed (dropped unbound: 600 s + 300 s), the number is free again.
  t.client.handle_timeout(at_ms(40 + 900000));
  // A different peer now receives 0x4000, which it could not have had while the number was held
  // for kPeer.
  EXPECT_EQ(t.client.bind_channel(addr("203.0.113.8:7000"), at_ms(40 + 900000)), 0x4000);
}

TEST_F(Allocated, NoChannelIsLeftAfter4096) {
  for (uint32_t i = 0; i < 4096; ++i) {
    // Splitting i over the last two octets makes the addresses distinct: i = 300 gives 10.0.1.44.
    SocketAddress peer(IpAddress::v4({10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}), 9);
    ASSERT_EQ(bind(peer, 0), 0x4000 + i);
  }
  // Numbers 0x4000 to 0x4FFF are all bound now, so the next request yields no number and adds no
  // channel.
  EXPECT_FALSE(t.client.bind_channel(addr("10.99.0.1:9"), at_ms(0)));
  EXPECT_EQ(t.client.channels().size(), 4096u);
}

// The request cannot be recalled once sent, so its success arrives for a peer nobody wants any
// more. It must not bring the permission back.
TEST_F(Allocated, DroppingAPeerDuringItsPermissionRecordsNothing) {
  t.client.want_permission(kPeer.ip(), at_ms(0));
  Bytes cp = t.one_sent();
  t.client.drop_peer(kPeer.ip(), at_ms(1));
  succeed(cp, 2);
  EXPECT_TRUE(t.events().empty());
  EXPECT_TRUE(t.client.permissions().empty());
  EXPECT_FALSE(t.client.has_live_permission(kPeer.ip()));
}

TEST_F(Allocated, OnlyPeersWithAGrantOnTheWayAreRemembered) {
  // Peers that come and go, as a peer's candidates do: once their grants
  // have arrived there is nothing left to remember about them.
  for (uint32_t i = 0; i < 1000; ++i) {
    IpAddress peer = IpAddress::v4({10, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
    t.client.want_permission(peer, at_ms(i));
    succeed(t.one_sent(), i);
    t.client.drop_peer(peer, at_ms(i));
  }
  EXPECT_TRUE(t.client.dropped_peers().empty());
  EXPECT_TRUE(t.client.permissions().empty());
  // Clears the events of the thousand grants, so that the empty queue checked below speaks for
  // kPeer alone.
  t.events();

  // A peer dropped while its grant is on the way is remembered until the
  // answer has come, which then records nothing.
  t.client.want_permission(kPeer.ip(), at_ms(2000));
  Bytes cp = t.one_sent();
  t.client.drop_peer(kPeer.ip(), at_ms(2001));
  EXPECT_EQ(t.client.dropped_peers(), std::vector<IpAddress>{kPeer.ip()});
  succeed(cp, 2002);
  EXPECT_TRUE(t.client.dropped_peers().empty());
  EXPECT_TRUE(t.client.permissions().empty());
  EXPECT_TRUE(t.events().empty());

  // The same when the request fails instead.
  t.client.want_permission(kPeer2.ip(), at_ms(3000));
  cp = t.one_sent();
  t.client.drop_peer(kPeer2.ip(), at_ms(3001));
  fail_with(cp, 403, 3002);
  EXPECT_TRUE(t.client.dropped_peers().empty());
}

// A signed 400 to a ChannelBind means that the two sides no longer agree on which number belongs
// to whom, and data could reach the wrong peer. The client gives up the whole allocation: it sends
// a release and is closed at once, without waiting for the answer.
TEST_F(Allocated, ChannelBindAnswered400EndsTheAllocation) {
  t.client.bind_channel(kPeer, at_ms(0));
  auto sent = t.sent();
  ASSERT_EQ(sent.size(), 2u);
  fail_with(sent[1], 400, 5);
  Bytes release = t.one_sent();
  auto m = StunMessage::parse_whole(release);
  EXPECT_EQ(m->method(), turn_method::Refresh);
  EXPECT_EQ(load_be32(m->find(attr::Lifetime)->value.data()), 0u);
  auto events = t.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, TurnEvent::Kind::ChannelFailed);
  EXPECT_EQ(events[1].kind, TurnEvent::Kind::Failed);
  EXPECT_EQ(to_string(events[1].error), "the channel bindings disagree with the server");
  EXPECT_EQ(t.client.state(), TurnState::Closed);
}

TEST_F(Allocated, PermissionFailureRemovesTheRecord) {
  t.client.want_permission(kPeer.ip(), at_ms(0));
  fail_with(t.one_sent(), 403, 1);
  auto events = t.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, TurnEvent::Kind::PermissionFailed);
  EXPECT_EQ(events[0].address, kPeer.ip());
  // The record made while asking is taken away again, so a refused address leaves no timer or
  // stale entry behind.
  EXPECT_TRUE(t.client.permissions().empty());
}

TEST_F(Allocated, ChannelDataIsPaddedOnlyOverAStream) {
  bind(kPeer, 0);
  Bytes out;
  ASSERT_TRUE(t.client.send(kPeer, as_bytes("hello"), out));
  // The header is the channel number and the payload length, two bytes each. A datagram marks its
  // own end, so 4 + 5 = 9 bytes go out without padding.
  EXPECT_EQ(out, (Bytes{0x40, 0x00, 0x00, 0x05, 'h', 'e', 'l', 'l', 'o'}));

  Turn s(udp_settings(true));
  allocate_through_challenge(s);
  s.client.bind_channel(kPeer, at_ms(0));
  for (const Bytes& b : s.sent()) s.feed(answer(b, StunClass::SuccessResponse, nullptr, &key), at_ms(0));
  Bytes framed;
  ASSERT_TRUE(s.client.send(kPeer, as_bytes("hello"), framed));
  // In a stream the next message must start on a four-byte boundary, so the 9 bytes grow to 12
  // with three zeros.
  EXPECT_EQ(framed.size(), 12u);
  EXPECT_EQ(Bytes(framed.begin() + 9, framed.end()), (Bytes{0, 0, 0}));
}

TEST_F(Allocated, SendIndicationWithoutAChannel) {
  Bytes out;
  EXPECT_EQ(t.client.send(kPeer, as_bytes("x"), out).error(), TurnSendError::NoPermission);
  t.client.want_permission(kPeer.ip(), at_ms(0));
  succeed(t.one_sent(), 0);
  ASSERT_TRUE(t.client.send(kPeer, as_bytes("abc"), out));
  auto m = StunMessage::parse_whole(out);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->stun_class(), StunClass::Indication);
  EXPECT_EQ(m->method(), turn_method::Send);
  EXPECT_EQ(attribute_types(out), (std::vector<uint16_t>{attr::XorPeerAddress, attr::Data}));
  // The permission was asked by address alone, but the indication names the full peer address with
  // its port.
  EXPECT_EQ(decode_xor_address(m->find(attr::XorPeerAddress)->value, m->transaction_id()), kPeer);
  EXPECT_EQ(as_text(m->find(attr::Data)->value), "abc");

  TurnClient idle(udp_settings());
  EXPECT_EQ(idle.send(kPeer, as_bytes("x"), out).error(), TurnSendError::NotAllocated);
}

// Builds what the server sends for traffic from a peer without a channel. The ICMP value is two
// reserved bytes, then type 3, code 1 and four bytes of data, 0x5dc.
Bytes turn_data_indication(const SocketAddress& peer, bool icmp, bool data) {
  TransactionId id{};
  id[0] = 0x77;
  StunWriter w(StunClass::Indication, turn_method::Data, id);
  EXPECT_TRUE(w.add_xor_address(attr::XorPeerAddress, peer));
  if (icmp) { EXPECT_TRUE(w.add_attribute(attr::Icmp, Bytes{0, 0, 3, 1, 0, 0, 5, 0xdc})); }
  if (data) { EXPECT_TRUE(w.add_attribute(attr::Data, as_bytes("payload"))); }
  return w.take();
}

TEST_F(Allocated, DataArrivesFromPermittedPeersOnly) {
  Bytes from_stranger = turn_data_indication(kPeer, false, true);
  EXPECT_EQ(t.feed(from_stranger, at_ms(0)).kind, TurnInput::Kind::NotTurn);
  uint16_t channel = bind(kPeer, 0);

  TurnInput in = t.feed(from_stranger, at_ms(1));
  ASSERT_EQ(in.kind, TurnInput::Kind::Data);
  EXPECT_EQ(in.peer, kPeer);
  // The input is not copied: offset and length point into the buffer that was fed, so that buffer
  // has to outlive their use.
  EXPECT_EQ(as_text(ByteSpan(from_stranger).subspan(in.offset, in.length)), "payload");
  EXPECT_EQ(t.client.unwrap_data(from_stranger), (TurnData{kPeer, in.offset, in.length}));

  Bytes both = turn_data_indication(kPeer, true, true);
  in = t.feed(both, at_ms(1));
  // When both attributes are present ICMP wins, and unwrap_data() gives nothing for such a
  // message.
  ASSERT_EQ(in.kind, TurnInput::Kind::Icmp);
  EXPECT_EQ(in.icmp_type, 3);
  EXPECT_EQ(in.icmp_code, 1);
  EXPECT_EQ(in.icmp_data, 0x5dcu);
  EXPECT_FALSE(t.client.unwrap_data(both));

  // The length says 2, so the two zeros behind "hi" are padding and not part of the data.
  Bytes cd{0x40, 0x00, 0x00, 0x02, 'h', 'i', 0, 0};
  cd[1] = static_cast<uint8_t>(channel & 0xFF);
  in = t.feed(cd, at_ms(1));
  ASSERT_EQ(in.kind, TurnInput::Kind::Data);
  EXPECT_EQ(in.peer, kPeer);
  EXPECT_EQ(in.offset, 4u);
  EXPECT_EQ(in.length, 2u);
  Bytes unbound{0x40, 0x09, 0x00, 0x00};
  EXPECT_EQ(t.feed(unbound, at_ms(1)).kind, TurnInput::Kind::NotTurn);
  // The header announces 9 bytes and one follows, so the message is turned away instead of being
  // read past its end.
  Bytes overrun{0x40, 0x00, 0x00, 0x09, 'x'};
  EXPECT_EQ(t.feed(overrun, at_ms(1)).kind, TurnInput::Kind::NotTurn);
  // The top bits of 0x80 are 10, which is neither STUN (00) nor channel data (01).
  EXPECT_EQ(t.feed(Bytes{0x80, 0, 0, 0}, at_ms(1)).kind, TurnInput::Kind::NotTurn);
}

TEST_F(Allocated, ExpiredChannelFailsAndIsHeld) {
  bind(kPeer, 0);
  t.events();
  // Nobody answers the refresh at 540 s; the binding runs out at 600 s.
  t.client.handle_timeout(at_ms(540000));
  // Takes the refresh requests out of the queue unanswered, as if they had been lost.
  t.sent();
  t.fill();
  t.client.handle_timeout(at_ms(600000));
  bool failed = false;
  // Other timers run out in the same span, so the event is searched for and not expected at a
  // fixed place.
  for (const TurnEvent& e : t.events())
    if (e.kind == TurnEvent::Kind::ChannelFailed) failed = to_string(e.error) == "no response";
  EXPECT_TRUE(failed);
  ASSERT_EQ(t.client.holds().size(), 1u);
  // The number is held for another 300 s after the expiry at 600 s, so until 900 s it cannot go to
  // another peer.
  EXPECT_EQ(t.client.holds()[0].until, at_ms(900000));
}

}  // namespace
}  // namespace tovrek::nat
