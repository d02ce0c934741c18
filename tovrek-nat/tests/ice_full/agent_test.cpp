#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tovrek-base/format.hpp"
#include "tovrek-nat/ice/full/agent.hpp"
#include "tovrek-nat/tests/ice_full/agent_access.hpp"
#include "tovrek-nat/tests/helpers.hpp"
#include "tovrek-nat/tests/ice_full/agent_fixture.hpp"

namespace tovrek::nat {
namespace {

using test::addr;
using test::description;
using test::make_agent;
using test::remote;
using test::stream_of;

const Instant t0 = Instant::from_millis(1000);

TEST(IceAgentCreate, ServerListsAreLimitedToEight) {
  IceConfig config;
  config.stun_servers.assign(9, addr("192.0.2.1:3478"));
  auto agent = IceAgent::create(config, test::local_creds(), IceRole::Controlling, 1);
  ASSERT_FALSE(agent.has_value());
  EXPECT_EQ(agent.error(), IceError::TooMany);
  EXPECT_EQ(fmt::format("{}", agent.error()), "more streams, addresses or servers than the agent handles");

  IceConfig turn;
  turn.turn_servers.resize(9);
  EXPECT_EQ(IceAgent::create(std::move(turn), test::local_creds(), IceRole::Controlling, 1).error(),
            IceError::TooMany);

  IceConfig eight;
  eight.stun_servers.assign(8, addr("192.0.2.1:3478"));
  eight.turn_servers.resize(8);
  EXPECT_TRUE(IceAgent::create(std::move(eight), test::local_creds(), IceRole::Controlling, 1).has_value());
}

TEST(IceAgentCreate, PacingAndKeepaliveAreHeldToTheirRanges) {
  struct Case {
    uint64_t ta_ms, keepalive_s;
    uint64_t pacing_ms, keepalive_after_s;
  };
  for (Case c : {Case{1, 10, 5, 15}, Case{50, 15, 50, 15}, Case{20000, 30, 10000, 30}, Case{5, 0, 5, 15}}) {
    IceConfig config;
    config.ta = Duration::from_millis(c.ta_ms);
    config.keepalive_interval = Duration::from_secs(c.keepalive_s);
    IceAgent agent = make_agent(config);
    EXPECT_EQ(record(agent).pacing, Duration::from_millis(c.pacing_ms)) << c.ta_ms;
    EXPECT_EQ(record(agent).config.ta, Duration::from_millis(c.pacing_ms));
    EXPECT_EQ(record(agent).config.keepalive_interval, Duration::from_secs(c.keepalive_after_s));
  }
}

TEST(IceAgentCreate, StartsEmpty) {
  IceAgent agent = make_agent({}, IceRole::Controlled);
  EXPECT_EQ(record(agent).role, IceRole::Controlled);
  EXPECT_EQ(record(agent).tie_breaker, 0x1122334455667788u);
  EXPECT_EQ(record(agent).gathering, GatheringState::NotStarted);
  EXPECT_FALSE(agent.poll_event());
  EXPECT_FALSE(agent.poll_transmit());
  EXPECT_EQ(agent.transaction_id_room(), 32u);
}

TEST(IceAgentErrors, Texts) {
  struct Case {
    IceError e;
    const char* text;
  };
  for (Case c : {Case{IceError::InvalidCredentials, "credentials outside the shape RFC 8839 gives them"},
                 Case{IceError::SameCredentials, "a restart has to change the fragment and the password"},
                 Case{IceError::RestartRequired, "the peer's credentials changed without a restart"},
                 Case{IceError::UnknownStream, "no such stream"},
                 Case{IceError::AlreadyStarted, "gathering has already started"},
                 Case{IceError::TooMany, "more streams, addresses or servers than the agent handles"},
                 Case{IceError::NoUsableHost, "no host address the agent may use"},
                 Case{IceError::UnknownBase, "not a host candidate of that stream and component"},
                 Case{IceError::AlreadyPaired, "the stream's candidates have already been paired"},
                 Case{IceError::NotAllocated, "the TURN client holds no allocation for that base"}})
    EXPECT_EQ(to_string(c.e), c.text);
}

TEST(IceAgentAddStream, ComponentsAndHostBases) {
  IceAgent agent = make_agent();
  std::vector<HostAddress> addresses{{2, addr("10.0.0.1:5001")}, {1, addr("10.0.0.1:5000")},
                                     {1, addr("127.0.0.1:5000")}, {1, addr("[fe80::1]:5000")}};
  EXPECT_EQ(stream_of(agent, addresses), 0u);
  ASSERT_EQ(record(agent).streams.size(), 1u);
  const IceStream& s = record(agent).streams[0];
  ASSERT_EQ(s.components.size(), 2u);
  EXPECT_EQ(s.components[0].id, 1);
  EXPECT_EQ(s.components[1].id, 2);
  EXPECT_FALSE(s.remote_credentials);
  EXPECT_FALSE(s.checks_enabled);
  EXPECT_EQ(s.state, StreamState::Running);
  // Loopback is dropped, link-local kept; bases in input order.
  ASSERT_EQ(record(agent).host_bases.size(), 3u);
  EXPECT_EQ(record(agent).host_bases[0], (HostBase{addr("10.0.0.1:5001"), 0, 2, 65535}));
  EXPECT_EQ(record(agent).host_bases[1], (HostBase{addr("10.0.0.1:5000"), 0, 1, 65535}));
  EXPECT_EQ(record(agent).host_bases[2], (HostBase{addr("[fe80::1]:5000"), 0, 1, 65534}));
  EXPECT_EQ(stream_of(agent, {{1, addr("10.0.0.2:6000")}}), 1u);
  EXPECT_EQ(record(agent).host_bases[3].local_preference, 65535);
}

TEST(IceAgentAddStream, LocalPreferencesLeaveRoomForServerCandidates) {
  IceConfig config;
  config.stun_servers.push_back(addr("192.0.2.1:3478"));
  config.turn_servers.push_back(IceTurnServer{.address = addr("192.0.2.2:3478")});
  IceAgent agent = make_agent(config);
  stream_of(agent, {{1, addr("10.0.0.1:5000")}, {1, addr("10.0.0.2:5000")}, {1, addr("10.0.0.3:5000")}});
  ASSERT_EQ(record(agent).host_bases.size(), 3u);
  EXPECT_EQ(record(agent).host_bases[0].local_preference, 65535);
  EXPECT_EQ(record(agent).host_bases[1].local_preference, 65531);
  EXPECT_EQ(record(agent).host_bases[2].local_preference, 65527);
}

TEST(IceAgentAddStream, Refusals) {
  IceAgent agent = make_agent();
  std::vector<HostAddress> loopback{{1, addr("127.0.0.1:5000")}, {1, addr("[::1]:5000")}, {1, addr("10.0.0.1:0")}};
  EXPECT_EQ(agent.add_stream(loopback).error(), IceError::NoUsableHost);
  EXPECT_EQ(agent.add_stream({}).error(), IceError::NoUsableHost);

  std::vector<HostAddress> seventeen;
  for (int n = 0; n < 17; ++n) seventeen.push_back({1, addr(fmt::format("10.0.1.{}:5000", n + 1).c_str())});
  EXPECT_EQ(agent.add_stream(seventeen).error(), IceError::TooMany);
  EXPECT_TRUE(record(agent).streams.empty());
  EXPECT_TRUE(record(agent).host_bases.empty());
  seventeen.pop_back();
  EXPECT_TRUE(agent.add_stream(seventeen).has_value());

  for (int n = 1; n < 16; ++n) stream_of(agent, {{1, addr("10.0.0.1:5000")}});
  EXPECT_EQ(record(agent).streams.size(), 16u);
  EXPECT_EQ(agent.add_stream(std::vector<HostAddress>{{1, addr("10.0.0.1:5000")}}).error(), IceError::TooMany);

  IceAgent started = make_agent();
  record(started).gathering = GatheringState::Gathering;
  EXPECT_EQ(started.add_stream(std::vector<HostAddress>{{1, addr("10.0.0.1:5000")}}).error(),
            IceError::AlreadyStarted);
}

class RemoteDescription : public ::testing::Test {
 protected:
  IceAgent agent = make_agent({}, IceRole::Controlled);
  size_t s = stream_of(agent, {{1, addr("10.0.0.1:5000")}, {2, addr("10.0.0.1:5001")}});

  std::vector<SocketAddress> remotes() const {
    std::vector<SocketAddress> out;
    for (const RemoteCandidate& r : record(agent).remote_candidates) out.push_back(r.address);
    return out;
  }
};

TEST_F(RemoteDescription, RefusesBadCredentialsAndUnknownStreams) {
  EXPECT_EQ(agent.set_remote_description(s, description({}, "ab"), t0).error(), IceError::InvalidCredentials);
  EXPECT_EQ(agent.set_remote_description(s, description({}, "peer", "short"), t0).error(),
            IceError::InvalidCredentials);
  EXPECT_EQ(agent.set_remote_description(s, description({}, std::string(257, 'u')), t0).error(),
            IceError::InvalidCredentials);
  EXPECT_TRUE(agent.set_remote_description(s, description({}, std::string(256, 'u')), t0).has_value());
  EXPECT_EQ(agent.set_remote_description(7, description(), t0).error(), IceError::UnknownStream);
}

TEST_F(RemoteDescription, SameCredentialsAddCandidatesOtherOnesNeedARestart) {
  ASSERT_TRUE(agent.set_remote_description(s, description({remote("192.0.2.10:7000", 100)}), t0));
  ASSERT_TRUE(agent.set_remote_description(s, description({remote("192.0.2.11:7000", 100)}), t0));
  EXPECT_EQ(remotes(), (std::vector{addr("192.0.2.10:7000"), addr("192.0.2.11:7000")}));
  EXPECT_EQ(record(agent).streams[s].remote_credentials->ufrag, "peer");

  auto changed = agent.set_remote_description(
      s, description({remote("192.0.2.12:7000", 100)}, "peer", "anotherpasswordanotherpw"), t0);
  EXPECT_EQ(changed.error(), IceError::RestartRequired);
  EXPECT_EQ(remotes().size(), 2u);
  EXPECT_EQ(record(agent).streams[s].remote_credentials->pwd.text(), "peerpasswordpeerpassword");
}

TEST_F(RemoteDescription, FirstDescriptionDropsComponentsThePeerLacks) {
  ASSERT_TRUE(agent.set_remote_description(s, description({remote("192.0.2.10:7000", 100, 1)}), t0));
  ASSERT_EQ(record(agent).streams[s].components.size(), 1u);
  EXPECT_EQ(record(agent).streams[s].components[0].id, 1);
  // A later description does not bring it back.
  ASSERT_TRUE(agent.set_remote_description(s, description({remote("192.0.2.10:7001", 100, 2)}), t0));
  EXPECT_EQ(record(agent).streams[s].components.size(), 1u);
  EXPECT_EQ(remotes().size(), 1u);
}

TEST_F(RemoteDescription, EmptyCandidateListKeepsEveryComponent) {
  ASSERT_TRUE(agent.set_remote_description(s, description(), t0));
  EXPECT_EQ(record(agent).streams[s].components.size(), 2u);
}

TEST_F(RemoteDescription, UnusableCandidatesAreNotStored) {
  std::vector<SdpCandidate> candidates{remote("192.0.2.10:7000", 0),      remote("192.0.2.10:0", 100),
                                       remote("0.0.0.0:7000", 100),       remote("192.0.2.10:7000", 100, 3),
                                       remote("192.0.2.10:7000", 100, 1), remote("192.0.2.10:7000", 200, 1),
                                       remote("192.0.2.10:7000", 100, 2), remote("[::]:7000", 100)};
  ASSERT_TRUE(agent.set_remote_description(s, description(candidates), t0));
  ASSERT_EQ(record(agent).remote_candidates.size(), 2u);
  EXPECT_EQ(record(agent).remote_candidates[0],
            (RemoteCandidate{"r1", addr("192.0.2.10:7000"), std::nullopt, 100, 1, CandidateType::Host, 0}));
  EXPECT_EQ(record(agent).remote_candidates[1].component, 2);
}

TEST_F(RemoteDescription, ThirtyThirdCandidateOfAStreamIsNotStored) {
  std::vector<SdpCandidate> candidates;
  for (int n = 0; n < 33; ++n) candidates.push_back(remote(fmt::format("192.0.2.{}:7000", n + 1).c_str(), 100));
  ASSERT_TRUE(agent.set_remote_description(s, description(candidates), t0));
  EXPECT_EQ(record(agent).remote_candidates.size(), 32u);
  EXPECT_EQ(record(agent).remote_candidates.back().address, addr("192.0.2.32:7000"));
  // The limit is per stream.
  size_t other = stream_of(agent, {{1, addr("10.0.0.2:5000")}});
  ASSERT_TRUE(agent.set_remote_description(other, description({remote("192.0.2.40:7000", 100)}), t0));
  EXPECT_EQ(record(agent).remote_candidates.size(), 33u);
}

TEST_F(RemoteDescription, PacingOnlyGrows) {
  struct Case {
    uint64_t ta_ms;
    std::optional<uint64_t> offered_ms;
    uint64_t pacing_ms;
  };
  for (Case c : {Case{5, 2, 5}, Case{5, 20, 20}, Case{50, 20, 50}, Case{5, std::nullopt, 50}, Case{50, 60000, 10000}}) {
    IceConfig config;
    config.ta = Duration::from_millis(c.ta_ms);
    IceAgent a = make_agent(config);
    size_t st = stream_of(a, {{1, addr("10.0.0.1:5000")}});
    RemoteIceDescription d = description();
    if (c.offered_ms) d.pacing = Duration::from_millis(*c.offered_ms);
    ASSERT_TRUE(a.set_remote_description(st, d, t0));
    EXPECT_EQ(record(a).pacing, Duration::from_millis(c.pacing_ms)) << c.ta_ms;
  }
}

TEST_F(RemoteDescription, LitePeerMakesAControlledAgentControlling) {
  RemoteIceDescription d = description();
  d.lite = true;
  ASSERT_TRUE(agent.set_remote_description(s, d, t0));
  EXPECT_EQ(record(agent).role, IceRole::Controlling);
  EXPECT_EQ(agent.poll_event(), IceEvent::role_changed(IceRole::Controlling));
  EXPECT_FALSE(agent.poll_event());
  // A controlling agent stays as it is and says nothing.
  ASSERT_TRUE(agent.set_remote_description(s, d, t0));
  EXPECT_FALSE(agent.poll_event());
}

TEST(IceAgentPool, HoldsThirtyTwoIds) {
  IceAgent agent = make_agent();
  for (uint8_t n = 0; n < 32; ++n) {
    EXPECT_EQ(agent.transaction_id_room(), 32u - n);
    agent.push_transaction_id(test::tid(n));
  }
  EXPECT_EQ(agent.transaction_id_room(), 0u);
  agent.push_transaction_id(test::tid(0xEE));
  EXPECT_EQ(agent.transaction_id_room(), 0u);
  ASSERT_EQ(record(agent).transaction_ids.size(), 32u);
  EXPECT_EQ(record(agent).transaction_ids.front(), test::tid(0));
  EXPECT_EQ(record(agent).transaction_ids.back(), test::tid(31));
}

TEST(IceAgentQueues, TransmitQueueDropsBeyond256AndCounts) {
  IceAgent agent = make_agent();
  for (int n = 0; n < 258; ++n)
    inside(agent).enqueue_transmit(IceTransmit{Bytes{static_cast<uint8_t>(n)}, addr("10.0.0.1:5000"),
                                       addr("192.0.2.1:7000"), false});
  EXPECT_EQ(record(agent).transmits.size(), 256u);
  EXPECT_EQ(record(agent).dropped_transmits, 2u);
  auto first = agent.poll_transmit();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->bytes, Bytes{0});
  EXPECT_EQ(first->source, addr("10.0.0.1:5000"));
  EXPECT_EQ(first->destination, addr("192.0.2.1:7000"));

  record(agent).dropped_transmits = UINT64_MAX;
  inside(agent).enqueue_transmit(IceTransmit{});
  inside(agent).enqueue_transmit(IceTransmit{});
  EXPECT_EQ(record(agent).dropped_transmits, UINT64_MAX);
}

TEST(IceAgentQueues, EventsComeOutInOrder) {
  IceAgent agent = make_agent();
  inside(agent).queue_event(IceEvent::of(IceEvent::Kind::GatheringDone));
  inside(agent).queue_event(IceEvent::stream_failed(3));
  EXPECT_EQ(agent.poll_event(), IceEvent::of(IceEvent::Kind::GatheringDone));
  EXPECT_EQ(agent.poll_event(), IceEvent::stream_failed(3));
  EXPECT_FALSE(agent.poll_event());
}

// The peer decides how often the role flips (each conflicting check may switch
// it); the queue must not grow with it while the owner does not drain.
TEST(IceAgentQueues, RoleFlipsKeepOneRoleChangedEvent) {
  IceAgent agent = make_agent();
  inside(agent).queue_event(IceEvent::of(IceEvent::Kind::GatheringDone));
  for (int n = 0; n < 10000; ++n) agent.set_role(n % 2 == 0 ? IceRole::Controlled : IceRole::Controlling);
  EXPECT_EQ(record(agent).events.size(), 2u);
  EXPECT_EQ(agent.poll_event(), IceEvent::of(IceEvent::Kind::GatheringDone));
  EXPECT_EQ(agent.poll_event(), IceEvent::role_changed(IceRole::Controlling));
  EXPECT_EQ(record(agent).role, IceRole::Controlling);
}

TEST(IceAgentEvents, Texts) {
  EXPECT_EQ(to_string(IceEvent::path_selected(0, addr("203.0.113.5:6000"), addr("192.0.2.1:7000"),
                                              CandidateType::ServerReflexive, CandidateType::Host, 1)),
            "path selected on stream 0 component 1: 203.0.113.5:6000 srflx to 192.0.2.1:7000 host");
  EXPECT_EQ(to_string(IceEvent::consent_lost(1, 2)), "consent lost on stream 1 component 2");
  EXPECT_EQ(to_string(IceEvent::role_changed(IceRole::Controlled)), "role changed to controlled");
  EXPECT_EQ(to_string(IceEvent::of(IceEvent::Kind::Completed)), "every stream completed");
}

TEST(IceAgentSetRole, RecomputesPrioritiesAndResorts) {
  IceAgent agent = make_agent();
  size_t s = stream_of(agent, {{1, addr("10.0.0.1:5000")}});
  test::add_local(agent, s, 1, CandidateType::Host, "10.0.0.1:5000");
  size_t low = test::add_local(agent, s, 1, CandidateType::Host, "10.0.0.9:5000", nullptr, 100);
  record(agent).gathering = GatheringState::Gathered;
  ASSERT_TRUE(agent.set_remote_description(
      s, description({remote("192.0.2.1:7000", 2130706431u), remote("192.0.2.2:7000", 5000)}), t0));
  ASSERT_EQ(record(agent).check_list.size(), 4u);
  IceAgentBuilder(agent).valid_pair(ValidPair{.stream = s, .local = low, .remote = 0, .sending_local = low, .priority = 0});
  agent.set_role(IceRole::Controlled);
  for (const CandidatePair& p : record(agent).check_list)
    EXPECT_EQ(p.priority, pair_priority(IceRole::Controlled, record(agent).local_candidate_list[p.local].priority,
                                        record(agent).remote_candidates[p.remote].priority));
  for (size_t n = 1; n < record(agent).check_list.size(); ++n)
    EXPECT_GE(record(agent).check_list[n - 1].priority, record(agent).check_list[n].priority);
  EXPECT_EQ(record(agent).valid_list[0].priority,
            pair_priority(IceRole::Controlled, record(agent).local_candidate_list[low].priority, 2130706431u));
  EXPECT_EQ(agent.poll_event(), IceEvent::role_changed(IceRole::Controlled));
  agent.set_role(IceRole::Controlled);
  EXPECT_FALSE(agent.poll_event());
}

TEST(IceAgentLocalCandidates, LeavesOutPeerReflexiveAndReleasedRelays) {
  IceAgent agent = make_agent();
  size_t s = stream_of(agent, {{1, addr("10.0.0.1:5000")}});
  size_t other = stream_of(agent, {{1, addr("10.0.0.2:5000")}});
  test::add_local(agent, s, 1, CandidateType::Host, "10.0.0.1:5000");
  test::add_local(agent, s, 1, CandidateType::ServerReflexive, "203.0.113.5:6000", "10.0.0.1:5000", 65534);
  test::add_local(agent, s, 1, CandidateType::PeerReflexive, "203.0.113.5:6001", "10.0.0.1:5000");
  size_t relayed = test::add_local(agent, s, 1, CandidateType::Relayed, "198.51.100.1:4000", nullptr, 65533);
  size_t released = test::add_local(agent, s, 1, CandidateType::Relayed, "198.51.100.2:4000", nullptr, 65532);
  test::add_local(agent, other, 1, CandidateType::Host, "10.0.0.2:5000");
  record(agent).relays.resize(2);
  record(agent).relays[0].state = RelayState::Settled;
  record(agent).relays[1].state = RelayState::Released;
  record(agent).local_candidate_list[relayed].relay = 0;
  record(agent).local_candidate_list[released].relay = 1;

  std::vector<SdpCandidate> out = agent.local_candidates(s);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], (SdpCandidate{"1", 1, 2130706431, addr("10.0.0.1:5000"), CandidateType::Host, std::nullopt}));
  EXPECT_EQ(out[1].kind, CandidateType::ServerReflexive);
  EXPECT_EQ(out[1].related_address, addr("10.0.0.1:5000"));
  EXPECT_EQ(out[2].address, addr("198.51.100.1:4000"));
  EXPECT_EQ(agent.local_candidates(other).size(), 1u);
  EXPECT_TRUE(agent.local_candidates(9).empty());
}

TEST(IceAgentConclusion, QueuesOnceWhenEveryStreamEndedAlike) {
  struct Case {
    std::vector<StreamState> states;
    std::optional<IceEvent::Kind> event;
    bool concluded;
  };
  using K = IceEvent::Kind;
  for (const Case& c : {Case{{StreamState::Completed, StreamState::Completed}, K::Completed, true},
                        Case{{StreamState::Failed, StreamState::Failed}, K::Failed, true},
                        Case{{StreamState::Completed, StreamState::Failed}, std::nullopt, true},
                        Case{{StreamState::Completed, StreamState::Running}, std::nullopt, false}}) {
    IceAgent agent = make_agent();
    for (StreamState st : c.states) {
      size_t s = stream_of(agent, {{1, addr("10.0.0.1:5000")}});
      record(agent).streams[s].state = st;
    }
    inside(agent).run_conclusion_test(t0);
    inside(agent).run_conclusion_test(t0 + Duration::from_secs(1));
    EXPECT_EQ(record(agent).concluded_at.has_value(), c.concluded);
    if (c.concluded) {
      EXPECT_EQ(*record(agent).concluded_at, t0);
    }
    if (c.event) {
      EXPECT_EQ(agent.poll_event(), IceEvent::of(*c.event));
    }
    EXPECT_FALSE(agent.poll_event());
  }
}

}  // namespace
}  // namespace tovrek::nat
