// Relays adopted from the stack's shared TURN clients, handed back whole and
// given back to the server.
#include <gtest/gtest.h>

#include "tovrek-nat/ice/full/agent.hpp"
#include "tovrek-nat/tests/ice_full/agent_access.hpp"
#include "tovrek-nat/tests/turn/fixture.hpp"

namespace tovrek::nat {
namespace {

using namespace test;

const SocketAddress kRelaysHost = addr("192.0.2.10:5000");
const SocketAddress kRelaysStun = addr("198.51.100.1:3478");
const SocketAddress kRelaysTurn = addr("198.51.100.9:3478");

// Builds a controlled agent with one stream and a single host base on component 1. With servers
// false no STUN or TURN server is configured, so gathering creates no relay of its own and the
// relay list holds adopted relays alone.
IceAgent relays_agent(bool servers) {
  IceConfig config;
  if (servers) {
    config.stun_servers = {kRelaysStun};
    IceTurnServer t;
    t.address = addr("198.51.100.10:3478");
    config.turn_servers.push_back(t);
  }
  auto agent = IceAgent::create(std::move(config), IceCredentials::make("loca", as_bytes("localpasswordlocalpass")),
                                IceRole::Controlled, 7);
  EXPECT_TRUE(agent);
  std::vector<HostAddress> hosts{{1, kRelaysHost}};
  EXPECT_TRUE(agent->add_stream(hosts));
  // The agent is handed its transaction ids from outside. These 32 differ in their last four
  // bytes, 0x900 to 0x91f, so no two requests share an id.
  for (uint32_t i = 0; i < 32; ++i) {
    TransactionId id{};
    store_be32(id.data() + 8, 0x900 + i);
    agent->push_transaction_id(id);
  }
  return std::move(*agent);
}

// A client holding an allocation at `relayed` (mapped 198.51.100.7:40000).
TurnClient allocated_client(std::string_view relayed = "192.0.2.50:50000") {
  // Runs a whole allocation against scripted answers: the first request is met with a 401
  // challenge, the client repeats it with credentials, and the second answer grants the address in
  // relayed. The client is then moved out of the local fixture, allocation included.
  Turn t;
  EXPECT_TRUE(t.client.allocate(at_ms(0)));
  Bytes first = t.one_sent();
  t.feed(answer(first, StunClass::ErrorResponse, challenge(401, "example.org", "nonce-1")), at_ms(0));
  Bytes second = t.one_sent();
  // The success is built with the long-term key, as it answers an authenticated request; the
  // challenge before it is built without one.
  LongTermKey key = md5_key();
  t.feed(answer(second, StunClass::SuccessResponse, allocated(relayed), &key), at_ms(0));
  EXPECT_EQ(t.client.state(), TurnState::Allocated);
  t.events();
  return std::move(t.client);
}

// Returns the first candidate of this kind, or null if there is none. The pointer leads into the
// agent's own list, so it must not be used after that list changes.
const LocalCandidate* relays_find_candidate(const IceAgent& agent, CandidateType kind) {
  for (const LocalCandidate& c : record(agent).local_candidate_list)
    if (c.kind == kind) return &c;
  return nullptr;
}

// Adopts a client into an agent that already has configured servers, whose candidates have taken
// the higher preferences. The adopted relay gets 65531 for its relayed candidate and 65530 for the
// reflexive one, 4 and 5 below the 16-bit maximum of 65535.
TEST(AdoptedRelay, GetsTheLowestPreferencesOfItsBase) {
  IceAgent agent = relays_agent(true);
  ASSERT_TRUE(agent.start_gathering(at_ms(0)));
  ASSERT_EQ(record(agent).relays.size(), 1u);  // the gathering relay of the configured server
  ASSERT_TRUE(agent.add_relay_shared(0, 1, kRelaysHost, kRelaysTurn, allocated_client(), at_ms(100)));
  ASSERT_EQ(record(agent).relays.size(), 2u);
  const IceRelay& relay = record(agent).relays[1];
  // The relay is settled at once, as the client arrives with its allocation made and there is no
  // exchange to wait for.
  EXPECT_EQ(relay.state, RelayState::Settled);
  EXPECT_EQ(relay.server, kRelaysTurn);
  // The refresh is due 15000 ms after the adoption at 100 ms, which gives 15100.
  EXPECT_EQ(relay.refresh_at, at_ms(15100));
  EXPECT_EQ(relay.relayed_preference, 65531);
  EXPECT_EQ(relay.reflexive_preference, 65530);
  // The relay refers to its candidate by index into the local candidate list, not by pointer.
  ASSERT_TRUE(relay.candidate);
  const LocalCandidate& relayed = record(agent).local_candidate_list.at(*relay.candidate);
  EXPECT_EQ(relayed.kind, CandidateType::Relayed);
  EXPECT_EQ(relayed.address, addr("192.0.2.50:50000"));
  EXPECT_EQ(relayed.related_address, addr("198.51.100.7:40000"));
  EXPECT_EQ(relayed.local_preference, 65531);
  // No server has answered this agent, so the only source for a server-reflexive candidate is the
  // mapped address of the adopted client.
  const LocalCandidate* srflx = relays_find_candidate(agent, CandidateType::ServerReflexive);
  ASSERT_TRUE(srflx);
  EXPECT_EQ(srflx->address, addr("198.51.100.7:40000"));
  EXPECT_EQ(srflx->local_preference, 65530);
  // The adopting agent is the client's only holder, through its user.
  EXPECT_EQ(relay.handle.shared().use_count(), 1);
  EXPECT_EQ(relay.handle.shared()->users().size(), 1u);
}

// Walks through the refusals one argument at a time, then checks that neither the relay list nor
// the candidate count has moved. The limit on relays and the refusal after pairing come last, as
// they need other state.
TEST(AdoptedRelay, RefusalsLeaveTheAgentAsItWas) {
  IceAgent agent = relays_agent(false);
  EXPECT_EQ(agent.add_relay_shared(0, 1, kRelaysHost, kRelaysTurn, allocated_client(), at_ms(0)),
            make_unexpected(IceError::UnknownBase));  // gathering not started
  ASSERT_TRUE(agent.start_gathering(at_ms(0)));
  const size_t candidates = record(agent).local_candidate_list.size();
  EXPECT_EQ(agent.add_relay_shared(1, 1, kRelaysHost, kRelaysTurn, allocated_client(), at_ms(0)),
            make_unexpected(IceError::UnknownStream));
  // The stream exists, but it has no base on component 2.
  EXPECT_EQ(agent.add_relay_shared(0, 2, kRelaysHost, kRelaysTurn, allocated_client(), at_ms(0)),
            make_unexpected(IceError::UnknownBase));
  // The port is one off from the real base: a base is matched by its whole address, not by IP
  // alone.
  EXPECT_EQ(agent.add_relay_shared(0, 1, addr("192.0.2.10:5001"), kRelaysTurn, allocated_client(), at_ms(0)),
            make_unexpected(IceError::UnknownBase));
  // Only an IPv6 relayed address for an IPv4 base, or no allocation at all.
  EXPECT_EQ(agent.add_relay_shared(0, 1, kRelaysHost, kRelaysTurn, allocated_client("[2001:db8::50]:50000"), at_ms(0)),
            make_unexpected(IceError::NotAllocated));
  EXPECT_EQ(agent.add_relay_shared(0, 1, kRelaysHost, kRelaysTurn, TurnClient(udp_settings()), at_ms(0)),
            make_unexpected(IceError::NotAllocated));
  // A null client is refused with the same error as a client that has no allocation.
  EXPECT_EQ(agent.add_relay(0, 1, kRelaysHost, nullptr, at_ms(0)), make_unexpected(IceError::NotAllocated));
  EXPECT_TRUE(record(agent).relays.empty());
  EXPECT_EQ(record(agent).local_candidate_list.size(), candidates);

  // Eight relays are the most an agent holds.
  for (uint8_t i = 0; i < 8; ++i) {
    std::string relayed = "192.0.2." + std::to_string(60 + i) + ":50000";
    ASSERT_TRUE(agent.add_relay_shared(0, 1, kRelaysHost, kRelaysTurn, allocated_client(relayed), at_ms(0)));
  }
  // The ninth client is wrapped here rather than by the agent, so that its user list can be read
  // after the refusal. An empty list shows that the refused call left no user behind.
  auto ninth = SharedTurnClient::create(kRelaysTurn, allocated_client("192.0.2.99:50000"));
  EXPECT_EQ(agent.add_relay(0, 1, kRelaysHost, ninth, at_ms(0)), make_unexpected(IceError::TooMany));
  EXPECT_EQ(record(agent).relays.size(), 8u);
  EXPECT_TRUE(ninth->users().empty());

  RemoteIceDescription peer;
  peer.ufrag = "peer";
  peer.pwd = SecretBytes(std::string_view("peerpasswordpeerpasswd"));
  IceAgent paired = relays_agent(false);
  ASSERT_TRUE(paired.start_gathering(at_ms(0)));
  // Once the remote description is set the stream counts as paired, and a relay offered after that
  // is refused even though its base and allocation are good.
  ASSERT_TRUE(paired.set_remote_description(0, peer, at_ms(0)));
  EXPECT_EQ(paired.add_relay_shared(0, 1, kRelaysHost, kRelaysTurn, allocated_client(), at_ms(0)),
            make_unexpected(IceError::AlreadyPaired));
}

// Two adopted clients differ only in who else holds them when the agent is taken apart. The one
// held elsewhere stays with its holder, and the other comes out as a plain client with its server
// address.
TEST(AdoptedRelay, HandedBackWholeUnlessTheMediaSessionHoldsIt) {
  IceAgent agent = relays_agent(false);
  ASSERT_TRUE(agent.start_gathering(at_ms(0)));
  ASSERT_TRUE(agent.add_relay_shared(0, 1, kRelaysHost, kRelaysTurn, allocated_client("192.0.2.50:50000"), at_ms(0)));
  ASSERT_TRUE(agent.add_relay_shared(0, 1, kRelaysHost, kRelaysTurn, allocated_client("192.0.2.51:50000"), at_ms(0)));
  auto clients = agent.relay_clients();
  ASSERT_EQ(clients.size(), 2u);
  // The media session keeps the first.
  std::shared_ptr<SharedTurnClient> kept = clients[0];
  // The list holds a reference to both clients. Without this clear the second would also have an
  // outside holder and would not be handed back.
  clients.clear();
  auto out = IceAgent::into_relays(std::move(agent));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].first, kRelaysTurn);
  EXPECT_EQ(out[0].second.state(), TurnState::Allocated);
  EXPECT_EQ(out[0].second.relayed_addresses().at(0), addr("192.0.2.51:50000"));
  // The kept client is the media session's alone now, allocation intact.
  EXPECT_EQ(kept.use_count(), 1);
  EXPECT_TRUE(kept->users().empty());
  EXPECT_EQ(kept->state(), TurnState::Allocated);

  // A handed-out client can be adopted again.
  IceAgent next = relays_agent(false);
  ASSERT_TRUE(next.start_gathering(at_ms(0)));
  EXPECT_TRUE(next.add_relay_shared(0, 1, kRelaysHost, out[0].first, std::move(out[0].second), at_ms(0)));
}

TEST(AdoptedRelay, ReleasingGivesTheAllocationBack) {
  IceAgent agent = relays_agent(false);
  ASSERT_TRUE(agent.start_gathering(at_ms(0)));
  ASSERT_TRUE(agent.add_relay_shared(0, 1, kRelaysHost, kRelaysTurn, allocated_client(), at_ms(0)));
  // Empties the send queue first, so that the next message polled can only come from the release.
  while (agent.poll_transmit()) {
  }
  ASSERT_EQ(agent.local_candidates(0).size(), 3u);  // host, relayed, server-reflexive
  agent.release_relays(at_ms(1000));
  EXPECT_EQ(record(agent).relays[0].state, RelayState::Released);
  // A released relay has no refresh time left, so it is not kept alive by a later refresh.
  EXPECT_FALSE(record(agent).relays[0].refresh_at);
  EXPECT_TRUE(record(agent).relays[0].handle.released());
  auto sent = agent.poll_transmit();
  ASSERT_TRUE(sent);
  // The release leaves from the relay's own base, the address the server knows the allocation by.
  EXPECT_EQ(sent->source, kRelaysHost);
  EXPECT_EQ(sent->destination, kRelaysTurn);
  auto m = StunMessage::parse_whole(sent->bytes);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->method(), turn_method::Refresh);
  // A Refresh with a lifetime of 0 asks the server to delete the allocation at once.
  EXPECT_EQ(load_be32(m->find(attr::Lifetime)->value.data()), 0u);
  EXPECT_FALSE(agent.poll_transmit());
  EXPECT_TRUE(agent.relay_clients().empty());
  EXPECT_EQ(agent.local_candidates(0).size(), 2u);
  // Released relays are neither released again nor handed out.
  agent.release_relays(at_ms(2000));
  EXPECT_FALSE(agent.poll_transmit());
  EXPECT_TRUE(IceAgent::into_relays(std::move(agent)).empty());
}

TEST(AdoptedRelay, OneClientSharedByTwoBasesIsGivenBackByTheLastRelay) {
  IceConfig config;
  auto created = IceAgent::create(config, IceCredentials::make("loca", as_bytes("localpasswordlocalpass")),
                                  IceRole::Controlled, 7);
  ASSERT_TRUE(created);
  IceAgent agent = std::move(*created);
  // Both bases belong to component 1, so a single client can serve a relay on either.
  std::vector<HostAddress> hosts{{1, kRelaysHost}, {1, addr("192.0.2.11:5000")}};
  ASSERT_TRUE(agent.add_stream(hosts));
  // Here the ids differ in their first byte, which runs from 1 to 32.
  for (uint32_t i = 0; i < 32; ++i) agent.push_transaction_id(TransactionId{uint8_t(i + 1)});
  ASSERT_TRUE(agent.start_gathering(at_ms(0)));
  auto shared = SharedTurnClient::create(kRelaysTurn, allocated_client());
  ASSERT_TRUE(agent.add_relay(0, 1, kRelaysHost, shared, at_ms(0)));
  ASSERT_TRUE(agent.add_relay(0, 1, addr("192.0.2.11:5000"), shared, at_ms(0)));
  // Two users of one client, one per base.
  EXPECT_EQ(shared->users().size(), 2u);
  // Drops the test's own reference, leaving the client to the agent's two relays.
  shared.reset();
  while (agent.poll_transmit()) {
  }
  // The first relay to let go finds another user on the client and sends nothing. The second is
  // the last user, so its release produces the one Refresh.
  agent.release_relays(at_ms(1000));
  auto first = agent.poll_transmit();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->source, addr("192.0.2.11:5000"));  // the last user's release goes from its base
  EXPECT_FALSE(agent.poll_transmit());
}

}  // namespace
}  // namespace tovrek::nat
