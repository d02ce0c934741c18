// The check list on top of real gathering: host candidates from
// start_gathering, a relay adopted from a shared TURN client, and early checks
// held until gathering ends.
#include <gtest/gtest.h>

#include "tovrek-nat/ice/full/agent.hpp"
#include "tovrek-nat/tests/ice_full/agent_access.hpp"
#include "tovrek-nat/stun/message.hpp"
#include "tovrek-nat/tests/helpers.hpp"
#include "tovrek-nat/tests/ice_full/agent_fixture.hpp"

namespace tovrek::nat {
namespace {

using test::addr;
using test::at_ms;
using test::description;
using test::remote;

const SocketAddress kHost = addr("192.0.2.10:5000");
const SocketAddress kTurn = addr("198.51.100.9:3478");

// A controlling agent with one stream, whose only component is based on `kHost`, and no servers
// configured. Gathering is not started here; the tests do that themselves, some adding a relay
// afterwards.
IceAgent gathered_agent() {
  IceAgent agent = test::make_agent({}, IceRole::Controlling);
  test::stream_of(agent, {{1, kHost}});
  for (uint8_t n = 0; n < 32; ++n) agent.push_transaction_id(test::tid(n));
  return agent;
}

// A TURN client holding an allocation at `relayed`.
TurnClient gathered_allocated_client(std::string_view relayed) {
  // Plays the server's half of the TURN long-term credential exchange: the first Allocate is
  // refused with 401 plus realm and nonce, the client repeats it with credentials, and the success
  // response is built with the key.
  test::Turn t;
  EXPECT_TRUE(t.client.allocate(at_ms(0)));
  Bytes first = t.one_sent();
  t.feed(test::answer(first, StunClass::ErrorResponse, test::challenge(401, "example.org", "nonce-1")), at_ms(0));
  Bytes second = t.one_sent();
  LongTermKey key = test::md5_key();
  t.feed(test::answer(second, StunClass::SuccessResponse, test::allocated(relayed), &key), at_ms(0));
  EXPECT_EQ(t.client.state(), TurnState::Allocated);
  t.events();
  // The explicit move is needed because `t.client` is a member of a local object, which a return
  // statement does not move from by itself.
  return std::move(t.client);
}

// With no servers to ask, gathering ends inside `start_gathering`, so its event is ready at once
// and the remote description can form the check list straight away.
TEST(GatheredCheckList, HostCandidatePairsOnceGatheringIsDone) {
  IceAgent agent = gathered_agent();
  ASSERT_TRUE(agent.start_gathering(at_ms(0)));
  EXPECT_EQ(agent.poll_event(), IceEvent::of(IceEvent::Kind::GatheringDone));
  ASSERT_TRUE(agent.set_remote_description(0, description({remote("203.0.113.1:7000", 2130706431)}), at_ms(10)));
  ASSERT_EQ(record(agent).check_list.size(), 1u);
  EXPECT_EQ(record(agent).check_list[0].state, PairState::Waiting);
  // Both inputs are 2130706431, the priority of a host candidate on component 1 with the top local
  // preference.
  EXPECT_EQ(record(agent).check_list[0].priority, pair_priority(IceRole::Controlling, 2130706431, 2130706431));
  // The first check is due at the very instant the description arrived, with no initial pacing
  // delay.
  EXPECT_EQ(record(agent).next_check_at, at_ms(10));
  EXPECT_EQ(agent.checked_pairs_report(0).size(), 1u);
}

// The controlling agent's deadline names the instant its step nominates: at
// once when no better pair is still pending, after the nomination wait when one is.
TEST(GatheredCheckList, NominationDeadlineIsWhenTheStepNominates) {
  // `better` is the state forced on the higher-priority pair, and `nominates_at` is when the
  // lower, succeeded pair must be nominated.
  struct Case {
    PairState better;
    Instant nominates_at;
  };
  // The first valid pair dates from 500 ms. While the better pair is in progress the agent waits
  // another 1000 ms, until 1500 ms; once that pair has failed there is nothing to wait for and 500
  // ms stands.
  for (const Case& c : {Case{PairState::InProgress, at_ms(1500)}, Case{PairState::Failed, at_ms(500)}}) {
    IceAgent agent = gathered_agent();
    ASSERT_TRUE(agent.start_gathering(at_ms(0)));
    ASSERT_TRUE(agent.set_remote_description(
        0, description({remote("203.0.113.1:7000", 2130706431), remote("203.0.113.2:7000", 1000, 1, "r2")}),
        at_ms(10)));
    ASSERT_EQ(record(agent).check_list.size(), 2u);
    // Index 1 is the pair with the remote of priority 1000, since the list is sorted from high to
    // low. It is a copy, so it keeps the values from before the builder changes the record.
    const CandidatePair low = record(agent).check_list[1];
    // Success is written straight into the record, with no check sent or answered. A matching
    // valid pair has to go with the Succeeded state, as nomination picks among valid pairs.
    IceAgentBuilder(agent)
        .pair_state(0, c.better)
        .pair_state(1, PairState::Succeeded)
        .valid_pair(ValidPair{.stream = 0, .local = low.local, .remote = low.remote, .sending_local = low.local,
                              .priority = low.priority, .pair = low.id});
    // Set by hand because no real check success recorded it; the nomination wait counts from here.
    record(agent).streams[0].components[0].first_valid_at = at_ms(500);
    // The description made a paced check due at 10 ms. Left in place, that earlier instant would
    // be the reported time-out and hide the nomination deadline.
    record(agent).next_check_at.reset();

    EXPECT_EQ(agent.poll_timeout(), c.nominates_at);
    agent.handle_timeout(c.nominates_at);
    // The component stores the pair's id, not its position in the list.
    EXPECT_EQ(record(agent).streams[0].components[0].nominating, low.id);
    // The same step's paced slot carries the nominating check.
    auto sent = agent.poll_transmit();
    ASSERT_TRUE(sent);
    auto request = StunMessage::parse_whole(sent->bytes);
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->has_use_candidate());
  }
}

TEST(GatheredCheckList, RelaysAreToldThePeersOfTheirFamilyOnce) {
  IceAgent agent = gathered_agent();
  ASSERT_TRUE(agent.start_gathering(at_ms(0)));
  ASSERT_TRUE(agent.add_relay_shared(0, 1, kHost, kTurn, gathered_allocated_client("192.0.2.50:50000"), at_ms(0)));
  // Empties the queue first, so that the next transmission polled below is the one the remote
  // description causes.
  while (agent.poll_transmit()) {
  }
  ASSERT_TRUE(agent.set_remote_description(
      0,
      description({remote("203.0.113.1:7000", 100), remote("203.0.113.1:7001", 90), remote("203.0.113.2:7000", 80),
                   remote("[2001:db8::1]:7000", 70)}),
      at_ms(10)));

  // The relay's client is shared: the agent registers as a user with its wanted peers, and the
  // permissions themselves live in the client. Both views must agree, in the order the candidates
  // were described.
  const auto& shared = record(agent).relays[0].handle.shared();
  std::vector<RelayUser> users = shared->users();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].wanted_peers, (std::vector{test::ip("203.0.113.1"), test::ip("203.0.113.2")}));
  std::vector<IpAddress> permitted;
  // The client is reached only through the callback, so the addresses are copied out for the
  // comparison.
  shared->inspect([&](const TurnClient& c) {
    for (const TurnPermission& p : c.permissions()) permitted.push_back(p.address);
  });
  EXPECT_EQ(permitted, (std::vector{test::ip("203.0.113.1"), test::ip("203.0.113.2")}));

  // The CreatePermission request leaves through the agent, from the host base to the server.
  auto sent = agent.poll_transmit();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->source, kHost);
  EXPECT_EQ(sent->destination, kTurn);
  auto message = StunMessage::parse_whole(sent->bytes);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->method(), turn_method::CreatePermission);

  // Host and relayed candidates both pair with the three IPv4 candidates.
  EXPECT_EQ(record(agent).check_list.size(), 6u);
}

// A released relay keeps its entry in `relays`, so its state, not its absence, has to keep it out
// of pairing and out of the local candidates.
TEST(GatheredCheckList, ReleasedRelayIsNeitherPairedNorAskedForPermissions) {
  IceAgent agent = gathered_agent();
  ASSERT_TRUE(agent.start_gathering(at_ms(0)));
  ASSERT_TRUE(agent.add_relay_shared(0, 1, kHost, kTurn, gathered_allocated_client("192.0.2.50:50000"), at_ms(0)));
  agent.release_relays(at_ms(1));
  ASSERT_EQ(record(agent).relays[0].state, RelayState::Released);
  ASSERT_TRUE(agent.set_remote_description(0, description({remote("203.0.113.1:7000", 100)}), at_ms(10)));
  // One remote and two gathered local candidates would make two pairs; with the relay released
  // only the host's remains.
  ASSERT_EQ(record(agent).check_list.size(), 1u);
  EXPECT_EQ(record(agent).local_candidate_list[record(agent).check_list[0].local].kind, CandidateType::Host);
  for (const SdpCandidate& c : agent.local_candidates(0)) EXPECT_NE(c.kind, CandidateType::Relayed);
}

// The configured STUN server never answers here, which holds the agent in the Gathering state
// until the test ends it by hand.
TEST(GatheredCheckList, EarlyChecksWaitForTheEndOfGathering) {
  IceConfig config;
  config.stun_servers.push_back(addr("198.51.100.1:3478"));
  IceAgent agent = test::make_agent(config, IceRole::Controlled);
  test::stream_of(agent, {{1, kHost}});
  ASSERT_TRUE(agent.start_gathering(at_ms(0)));
  ASSERT_EQ(record(agent).gathering, GatheringState::Gathering);
  ASSERT_TRUE(agent.set_remote_description(0, description({remote("203.0.113.1:7000", 100)}), at_ms(5)));
  // The description is accepted during gathering, but pairs have to wait for the complete set of
  // local candidates.
  EXPECT_TRUE(record(agent).check_list.empty());

  // Comes from the address of the described remote candidate, so on replay it has to match that
  // pair and not create a peer-reflexive candidate. `local` is an index into the local candidate
  // list.
  EarlyCheck check{.remote_ufrag = "peer", .source = addr("203.0.113.1:7000"), .local = 0, .priority = 500,
                   .use_candidate = true};
  EXPECT_TRUE(inside(agent).check_admissible(0, check.source, "peer"));
  // The peer's credentials are known by now, yet the check is still held, because there is no
  // check list to apply it to.
  inside(agent).take_check(check, at_ms(6));
  ASSERT_EQ(record(agent).early_checks.size(), 1u);

  // Order matters inside: the list is formed first and the held check replayed after. The check
  // then finds its pair, queues it as triggered and, the agent being controlled, marks it for
  // nomination on success. The list therefore has one pair, not two.
  inside(agent).finish_gathering(at_ms(7));
  EXPECT_TRUE(record(agent).early_checks.empty());
  ASSERT_EQ(record(agent).check_list.size(), 1u);
  EXPECT_EQ(record(agent).check_list[0].state, PairState::Waiting);
  EXPECT_TRUE(record(agent).check_list[0].nominate_on_success);
  EXPECT_EQ(record(agent).streams[0].triggered, std::deque<uint32_t>{record(agent).check_list[0].id});
}

}  // namespace
}  // namespace tovrek::nat
