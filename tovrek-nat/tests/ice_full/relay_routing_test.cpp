// Whose a datagram is (owns_datagram), what the receive path does with what a
// relay's server sends after the relay was given back, and relays whose
// client reaches its server over a stream the host carries: framing cut at
// every byte, framing errors and a closed stream.
#include <gtest/gtest.h>

#include "tovrek-nat/ice/full/agent.hpp"
#include "tovrek-nat/tests/ice_full/agent_access.hpp"
#include "tovrek-nat/tests/ice_full/agent_fixture.hpp"

namespace tovrek::nat {
namespace {

using namespace test;

// The two servers share port 3478 and differ in address alone, so a lookup that ignored the
// address would mix them up.
const SocketAddress kRoutingHost = addr("192.0.2.10:5000");
const SocketAddress kRoutingTurn = addr("198.51.100.9:3478");
const SocketAddress kRoutingStun = addr("198.51.100.1:3478");
const SocketAddress kRoutingPeer = addr("198.51.100.20:7000");  // the peer's candidate
const SocketAddress kStranger = addr("198.51.100.66:7000");

// next is taken by reference, so ids go on across calls instead of repeating. The number lies in
// bytes 8 to 11: 0x700 becomes 00 00 07 00.
void fill(IceAgent& agent, uint32_t& next) {
  while (agent.transaction_id_room() > 0) {
    TransactionId id{};
    store_be32(id.data() + 8, next++);
    agent.push_transaction_id(id);
  }
}

// Throws away what is queued, so that a later poll shows what the test itself caused.
void drain(IceAgent& agent) {
  while (agent.poll_transmit()) {
  }
  while (agent.poll_event()) {
  }
}

// A client holding an allocation, with a live permission for kRoutingPeer's address
// and, when `channel`, channel 0x4000 bound to kRoutingPeer.
TurnClient routing_allocated_client(bool stream, bool channel = false) {
  Turn t(udp_settings(stream));
  allocate_through_challenge(t);
  LongTermKey key = md5_key();
  // Binding a channel also installs a permission for the peer's address, so the check for a live
  // permission below holds on both branches.
  if (channel) {
    EXPECT_EQ(t.client.bind_channel(kRoutingPeer, at_ms(0)), 0x4000);
  } else {
    t.client.want_permission(kRoutingPeer.ip(), at_ms(0));
  }
  // Answers each request the client has queued with a success signed with the long-term key, which
  // makes the permission or the channel live.
  for (const Bytes& request : t.sent()) t.feed(answer(request, StunClass::SuccessResponse, nullptr, &key), at_ms(0));
  EXPECT_TRUE(t.client.has_live_permission(kRoutingPeer.ip()));
  // Events from the setup are dropped here, before the client is handed on.
  t.events();
  // The client is a member of a local object, so the return would not move it by itself.
  return std::move(t.client);
}

Bytes data_indication(const SocketAddress& peer, ByteSpan payload, uint8_t tag = 1) {
  TransactionId id{};
  id[0] = tag;
  StunWriter w(StunClass::Indication, turn_method::Data, id);
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(w.add_xor_address(attr::XorPeerAddress, peer));
  EXPECT_TRUE(w.add_attribute(attr::Data, payload));
  EXPECT_TRUE(w.finish_fingerprint());
  return w.take();
}

// ChannelData on channel 0x4000, padded to four bytes as on a stream.
Bytes channel_data(ByteSpan payload, bool padded) {
  Bytes b{0x40, 0x00, 0, 0};
  // The length field counts the payload without padding. Nine bytes of payload make a 13-byte
  // message; padding brings it to 16, and the field still says 9.
  store_be16(b.data() + 2, static_cast<uint16_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  while (padded && b.size() % 4 != 0) b.push_back(0);
  return b;
}

// Requests built here carry no integrity attribute, so the ownership tests rest on the username
// alone. The fingerprint goes last, as STUN requires.
Bytes binding(StunClass cls, const TransactionId& id, std::optional<std::string_view> username = std::nullopt) {
  StunWriter w(cls, kMethodBinding, id);
  if (username) {
    EXPECT_TRUE(w.add_attribute(attr::Username, as_bytes(*username)));
  }
  EXPECT_TRUE(w.finish_fingerprint());
  return w.take();
}

struct Agent {
  IceAgent agent;
  // Ids handed to the agent count up from 0x700. Ids the tests make up, such as a lone 0x42 in the
  // last byte, lie below that and match no exchange of the agent.
  uint32_t next_id = 0x700;

  explicit Agent(IceConfig config = {}) : agent(make_agent(std::move(config))) {
    stream_of(agent, {{1, kRoutingHost}});
    // The ids go in before gathering starts, so an exchange with a server has one to use at once.
    fill(agent, next_id);
    EXPECT_TRUE(agent.start_gathering(at_ms(0)));
  }
  // Installs an already allocated client as the relay of stream 0, component 1, so the tests need
  // not play through the allocation with the agent. Anything this queues is dropped.
  void adopt(TurnClient client) {
    ASSERT_TRUE(agent.add_relay_shared(0, 1, kRoutingHost, kRoutingTurn, std::move(client), at_ms(0)));
    drain(agent);
  }
  // The peer's description, and the first check on its way.
  void pair() {
    ASSERT_TRUE(agent.set_remote_description(0, description({remote("198.51.100.20:7000", 2130706431)}), at_ms(0)));
    // Steps the timer at 100, 150 and so on up to 1050 ms, and stops as soon as one check is
    // outstanding. The limit turns an agent that never sends into a failure instead of an endless
    // loop.
    for (int i = 0; i < 20 && record(agent).checks.empty(); ++i) {
      fill(agent, next_id);
      agent.handle_timeout(at_ms(100 + 50 * i));
    }
    ASSERT_FALSE(record(agent).checks.empty());
    // The check itself is dropped from the queue but stays in the record, where its transaction id
    // can be read.
    drain(agent);
  }
};

TEST(OwnsDatagram, SaysWhoseEachDatagramIs) {
  Agent a;
  a.pair();
  // A copy of the id of a check that is really under way, so that an answer to it can be built.
  const TransactionId outstanding = record(a.agent).checks.front().transaction_id;
  TransactionId other{};
  other[11] = 0x42;
  a.agent.set_pending_credentials(*IceCredentials::parse_local("next", "nextpasswordnextpassword"));
  // The first byte, 0x80, has its top bit set. STUN messages start with two zero bits, so this
  // cannot be taken for one.
  Bytes rtp{0x80, 0x00, 0x00, 0x01, 1, 2, 3, 4, 5, 6, 7, 8};
  Bytes bad_length = binding(StunClass::Request, other, "locl:peer");
  // The header now claims four bytes more than the datagram holds. The username is still the right
  // one, so the length alone makes this foreign.
  store_be16(bad_length.data() + 2, load_be16(bad_length.data() + 2) + 4);

  struct Case {
    const char* what;
    SocketAddress local;
    SocketAddress from;
    Bytes bytes;
    DatagramOwner owner;
  };
  // Media and indications go by the sender, answers by the transaction id, and requests by the
  // username. The stranger therefore sends the cases where id or name must be enough, and the peer
  // sends those where a known address must not be.
  const Case cases[] = {
      {"another local address", addr("192.0.2.11:5000"), kRoutingPeer, rtp, DatagramOwner::Foreign},
      {"media from the peer's candidate", kRoutingHost, kRoutingPeer, rtp, DatagramOwner::Agent},
      {"media from a stranger", kRoutingHost, kStranger, rtp, DatagramOwner::Foreign},
      {"an indication from the peer", kRoutingHost, kRoutingPeer, binding(StunClass::Indication, other), DatagramOwner::Agent},
      {"an indication from a stranger", kRoutingHost, kStranger, binding(StunClass::Indication, other),
       DatagramOwner::Foreign},
      {"the answer to a check", kRoutingHost, kStranger, binding(StunClass::SuccessResponse, outstanding),
       DatagramOwner::Agent},
      {"an answer to nothing", kRoutingHost, kRoutingPeer, binding(StunClass::ErrorResponse, other), DatagramOwner::Foreign},
      {"a check under our fragments", kRoutingHost, kStranger, binding(StunClass::Request, other, "locl:peer"),
       DatagramOwner::Agent},
      {"a check for another peer", kRoutingHost, kRoutingPeer, binding(StunClass::Request, other, "locl:else"),
       DatagramOwner::Foreign},
      {"a check under the next credentials", kRoutingHost, kStranger, binding(StunClass::Request, other, "next:whoever"),
       DatagramOwner::Agent},
      {"a check without a name", kRoutingHost, kRoutingPeer, binding(StunClass::Request, other), DatagramOwner::Foreign},
      {"STUN that does not fill the datagram", kRoutingHost, kRoutingPeer, bad_length, DatagramOwner::Foreign},
  };
  const size_t checks = record(a.agent).checks.size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(a.agent.owns_datagram(c.local, c.from, c.bytes), c.owner);
  }
  // Looking changes nothing.
  EXPECT_EQ(record(a.agent).checks.size(), checks);
  // Holds because pair() emptied the queue; a datagram found here would come from the lookups
  // above.
  EXPECT_FALSE(a.agent.poll_transmit());
  EXPECT_TRUE(record(a.agent).held_checks.empty());
}

TEST(OwnsDatagram, AGatheringExchangeTakesEverythingFromItsServer) {
  IceConfig config;
  config.stun_servers = {kRoutingStun};
  Agent a(std::move(config));
  // The rest of the test needs this exchange to be outstanding, since that is what ties the
  // server's address to the agent.
  ASSERT_EQ(record(a.agent).gather_transactions.size(), 1u);
  TransactionId id{};
  // The id is not one the agent was given, so the answer matches no exchange; the sender's address
  // decides.
  EXPECT_EQ(a.agent.owns_datagram(kRoutingHost, kRoutingStun, binding(StunClass::SuccessResponse, id)), DatagramOwner::Agent);
  EXPECT_EQ(a.agent.owns_datagram(kRoutingHost, kRoutingStun, Bytes{0x80, 1, 2, 3}), DatagramOwner::Agent);
  // The same bytes from another address are foreign, which shows that the content played no part.
  EXPECT_EQ(a.agent.owns_datagram(kRoutingHost, kStranger, binding(StunClass::SuccessResponse, id)),
            DatagramOwner::Foreign);
}

TEST(OwnsDatagram, ARelayTellsItsClientsMessagesFromThePeersData) {
  Agent a;
  // This client has a permission for the peer's address but no channel. A permission covers an
  // address without its port, which the case with port 7001 below relies on.
  a.adopt(routing_allocated_client(false));
  a.pair();
  const Bytes rtp{0x80, 0x00, 0x00, 0x02, 9, 9};
  TransactionId id{};
  id[11] = 7;
  // The owner is decided by the peer named inside the indication, not by the relay server that
  // sent the datagram.
  EXPECT_EQ(a.agent.owns_datagram(kRoutingHost, kRoutingTurn, data_indication(kRoutingPeer, rtp)), DatagramOwner::Agent);
  // Data from an address the agent has no candidate for, even through a permission.
  EXPECT_EQ(a.agent.owns_datagram(kRoutingHost, kRoutingTurn, data_indication(addr("198.51.100.20:7001"), rtp)),
            DatagramOwner::Foreign);
  // This answer belongs to no request of the client, yet it is the client's to judge: an answer
  // from the server is routed there without its id being matched first.
  EXPECT_EQ(a.agent.owns_datagram(kRoutingHost, kRoutingTurn, binding(StunClass::SuccessResponse, id)), DatagramOwner::RelayClient);

  // Given back, the relay still takes its server's answers, and nothing else,
  // until its client has closed.
  a.agent.release_relays(at_ms(5000));
  // The first datagram after the release is the client's own request to the server; its bytes are
  // kept so that a matching answer can be built.
  auto release = a.agent.poll_transmit();
  ASSERT_TRUE(release);
  // The same kind of indication was the agent's before the release, so giving the relay back is
  // what changed the result.
  EXPECT_EQ(a.agent.owns_datagram(kRoutingHost, kRoutingTurn, data_indication(kRoutingPeer, rtp)), DatagramOwner::Foreign);
  LongTermKey key = md5_key();
  Bytes answer_bytes = answer(release->bytes, StunClass::SuccessResponse, nullptr, &key);
  EXPECT_EQ(a.agent.owns_datagram(kRoutingHost, kRoutingTurn, answer_bytes), DatagramOwner::RelayClient);
  EXPECT_EQ(a.agent.receive(kRoutingHost, kRoutingTurn, answer_bytes, at_ms(5010)), ReceiveOutcome::consumed());
  EXPECT_EQ(record(a.agent).relays[0].handle.shared()->state(), TurnState::Closed);
  // The same bytes were the client's a moment ago. Receiving them closed the client, and a
  // repeated copy now finds no taker.
  EXPECT_EQ(a.agent.owns_datagram(kRoutingHost, kRoutingTurn, answer_bytes), DatagramOwner::Foreign);
}

TEST(ReleasedRelay, TheAnswerToItsReleaseEndsTheRetransmissions) {
  Agent a;
  a.adopt(routing_allocated_client(false));
  a.agent.release_relays(at_ms(1000));
  auto release = a.agent.poll_transmit();
  ASSERT_TRUE(release);
  // Unanswered, the timer step sends it again.
  auto due = a.agent.poll_timeout();
  ASSERT_TRUE(due);
  // Time moves straight to the agent's own deadline with no answer given, which makes the
  // retransmission fall due.
  a.agent.handle_timeout(*due);
  auto again = a.agent.poll_transmit();
  ASSERT_TRUE(again);
  // A retransmission repeats the request with the same transaction id, so the one answer below
  // settles both copies.
  EXPECT_EQ(again->bytes, release->bytes);
  EXPECT_EQ(again->destination, kRoutingTurn);

  // Data still arriving for the given-back relay is not the agent's.
  const Bytes rtp{0x80, 0, 0, 3};
  EXPECT_EQ(a.agent.receive(kRoutingHost, kRoutingTurn, data_indication(kRoutingPeer, rtp), *due), ReceiveOutcome::not_mine());
  LongTermKey key = md5_key();
  EXPECT_EQ(a.agent.receive(kRoutingHost, kRoutingTurn, answer(release->bytes, StunClass::SuccessResponse, nullptr, &key), *due),
            ReceiveOutcome::consumed());
  std::shared_ptr<SharedTurnClient> client = record(a.agent).relays[0].handle.shared();
  EXPECT_EQ(client->state(), TurnState::Closed);
  // With no transaction left in the client, nothing remains that could be sent again.
  EXPECT_TRUE(client->inspect([](const TurnClient& c) { return c.transactions().empty(); }));
  // Nothing more to send, now or later.
  if (auto next = a.agent.poll_timeout()) a.agent.handle_timeout(*next + Duration::from_secs(60));
  // Looked at 60 s past the next deadline, if there is one, so a retransmission still scheduled
  // would have shown up.
  EXPECT_FALSE(a.agent.poll_transmit());
  // A closed client takes nothing more.
  EXPECT_EQ(a.agent.receive(kRoutingHost, kRoutingTurn, answer(release->bytes, StunClass::SuccessResponse, nullptr, &key), *due),
            ReceiveOutcome::not_mine());
}

TEST(RelayStream, MessagesCutAtEveryByteComeOutWhole) {
  Agent a;
  a.adopt(routing_allocated_client(true, true));
  const Bytes first_payload{0x80, 0x00, 0x00, 0x04, 'o', 'n', 'e'};
  const Bytes second_payload{0x80, 0x00, 0x00, 0x05, 't', 'w', 'o', '!', '!'};
  const Bytes first = data_indication(kRoutingPeer, first_payload);
  const Bytes second = channel_data(second_payload, true);
  // The two messages are framed differently: the first as STUN, the second as ChannelData with
  // padding. A cut can fall inside either one, in the padding, or exactly between them.
  Bytes wire = first;
  wire.insert(wire.end(), second.begin(), second.end());

  // The first and the last cut leave one half empty, so appending no bytes is covered too. One
  // agent serves all cuts, so bytes left over from one would upset the next.
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::vector<Bytes> messages;
    auto take_all = [&] {
      // Starts with a byte that belongs to no message, so the comparison fails if a message is
      // appended to the buffer instead of replacing its content.
      Bytes out{0xEE};
      for (;;) {
        // There are three results: an error for bytes that cannot be framed, false while no whole
        // message is there, and true when out holds one.
        auto next = a.agent.next_turn_stream_message(kRoutingHost, kRoutingTurn, out, at_ms(10));
        ASSERT_TRUE(next);
        if (!*next) break;
        messages.push_back(out);
      }
    };
    ASSERT_TRUE(a.agent.turn_stream_append(kRoutingHost, kRoutingTurn, ByteSpan(wire).first(cut)));
    // Taking messages between the halves makes the framing stop on an incomplete message and pick
    // it up again when the rest arrives.
    take_all();
    ASSERT_TRUE(a.agent.turn_stream_append(kRoutingHost, kRoutingTurn, ByteSpan(wire).subspan(cut)));
    take_all();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], first);
    // A ChannelData message comes out without its padding.
    EXPECT_EQ(messages[1], channel_data(second_payload, false));

    // Each is then served as if it had come straight from the peer: the media
    // lies inside the framing.
    const Bytes* payloads[] = {&first_payload, &second_payload};
    for (size_t i = 0; i < 2; ++i) {
      ReceiveOutcome r = a.agent.handle_turn_stream_message(kRoutingHost, kRoutingTurn, messages[i], at_ms(10));
      ASSERT_EQ(r.kind, ReceiveOutcome::Kind::Media);
      EXPECT_EQ(r.stream, 0u);
      EXPECT_EQ(r.component, 1u);
      // start and end are offsets into the framed message. For the ChannelData message they must
      // enclose the nine bytes behind the four-byte header.
      EXPECT_EQ(Bytes(messages[i].begin() + r.start, messages[i].begin() + r.end), *payloads[i]);
    }
  }
  // Other host addresses and servers are not this relay's.
  Bytes out;
  EXPECT_FALSE(a.agent.turn_stream_append(kRoutingHost, kRoutingStun, wire));
  // The host address differs from the relay's in its port alone, and that is enough to refuse the
  // bytes.
  EXPECT_FALSE(a.agent.turn_stream_append(addr("192.0.2.10:5001"), kRoutingTurn, wire));
  // Asking for a message where no relay matches gives false, the same as having none ready, and
  // not an error.
  EXPECT_EQ(a.agent.next_turn_stream_message(kRoutingHost, kRoutingStun, out, at_ms(20)), false);
  EXPECT_EQ(a.agent.handle_turn_stream_message(kRoutingHost, kRoutingStun, first, at_ms(20)), ReceiveOutcome::not_mine());
}

TEST(RelayStream, AFramingErrorOrAClosedStreamEndsTheRelay) {
  struct Case {
    const char* what;
    bool closed;  // the host's stream closed, or bytes that cannot be framed
  };
  // Both ways must end in the same state, so the checks after the branch are shared. Each case
  // gets an agent of its own because the relay does not outlive it.
  for (const Case& c : {Case{"framing error", false}, Case{"stream closed", true}}) {
    SCOPED_TRACE(c.what);
    Agent a;
    a.adopt(routing_allocated_client(true));
    // Filled beforehand so that the framing case can show that a failed call leaves the buffer
    // alone.
    Bytes out{1, 2, 3};
    if (c.closed) {
      a.agent.turn_stream_closed(kRoutingHost, kRoutingStun, at_ms(10));  // another server: nothing happens
      EXPECT_EQ(record(a.agent).relays[0].handle.shared()->state(), TurnState::Allocated);
      a.agent.turn_stream_closed(kRoutingHost, kRoutingTurn, at_ms(10));
    } else {
      // Appending succeeds because it does not look at the framing; the error comes when a message
      // is asked for. A first byte of 0x80 starts neither STUN, whose top bits are 00, nor
      // ChannelData, whose top bits are 01.
      ASSERT_TRUE(a.agent.turn_stream_append(kRoutingHost, kRoutingTurn, Bytes{0x80, 0x00, 0x00, 0x00}));
      auto r = a.agent.next_turn_stream_message(kRoutingHost, kRoutingTurn, out, at_ms(10));
      ASSERT_FALSE(r);
      EXPECT_EQ(to_string(r.error()), "a frame starting with 0x80");
      EXPECT_EQ(out, (Bytes{1, 2, 3}));
    }
    const IceRelay& relay = record(a.agent).relays[0];
    EXPECT_EQ(relay.handle.shared()->state(), TurnState::Closed);
    ASSERT_TRUE(relay.outcome);
    EXPECT_EQ(relay.outcome->kind, RelayOutcome::Kind::AllocationLost);
    // The relay reports the lost connection in both cases. The framing error itself goes to the
    // caller of next_turn_stream_message.
    EXPECT_EQ(to_string(relay.outcome->error), "the connection to the server closed");
    // Nothing is sent to a server whose stream is gone, and the relay takes no more bytes.
    EXPECT_FALSE(a.agent.poll_transmit());
    EXPECT_FALSE(a.agent.turn_stream_append(kRoutingHost, kRoutingTurn, data_indication(kRoutingPeer, Bytes{0x80, 0, 0, 1})));
    // Once the relay has ended, the call gives false and no longer the framing error, so the host
    // sees that error once.
    EXPECT_EQ(a.agent.next_turn_stream_message(kRoutingHost, kRoutingTurn, out, at_ms(20)), false);
    EXPECT_EQ(a.agent.handle_turn_stream_message(kRoutingHost, kRoutingTurn, data_indication(kRoutingPeer, Bytes{0x80, 0, 0, 1}),
                                                 at_ms(20)),
              ReceiveOutcome::not_mine());
  }
}

TEST(RelayStream, BytesBeforeTheAllocationStartedFindNoRelay) {
  IceConfig config;
  IceTurnServer server;
  server.address = kRoutingTurn;
  server.transport = IceTurnTransport::Tcp;
  server.username = SecretBytes(std::string_view("alice"));
  server.password = SecretBytes(std::string_view("secret"));
  config.turn_servers.push_back(std::move(server));
  Agent a(std::move(config));
  ASSERT_EQ(record(a.agent).relays.size(), 1u);
  // These two checks pin the starting point: the relay exists, but its client has not begun to
  // allocate.
  ASSERT_EQ(record(a.agent).relays[0].state, RelayState::Created);
  ASSERT_EQ(record(a.agent).relays[0].handle.shared()->state(), TurnState::Idle);
  // The bytes could begin a STUN answer, so they are refused for the relay's state and not for
  // their framing.
  EXPECT_FALSE(a.agent.turn_stream_append(kRoutingHost, kRoutingTurn, Bytes{0x01, 0x01, 0x00, 0x00}));
  // Refused bytes must not stay in the buffer, where they would sit in front of the first real
  // answer.
  EXPECT_TRUE(record(a.agent).relays[0].handle.shared()->inspect(
      [](const TurnClient& c) { return c.stream_buffer().pending() == 0; }));
  // A UDP relay takes no stream bytes either.
  Agent u;
  // This relay is allocated and at the same addresses, so its transport is what makes the
  // difference.
  u.adopt(routing_allocated_client(false));
  EXPECT_FALSE(u.agent.turn_stream_append(kRoutingHost, kRoutingTurn, Bytes{0x01, 0x01, 0x00, 0x00}));
}

}  // namespace
}  // namespace tovrek::nat
