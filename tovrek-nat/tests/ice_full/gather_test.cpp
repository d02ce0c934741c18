// Gathering: host candidates, server-reflexive candidates from STUN servers,
// TURN allocations and stack mappings, relayed candidates, and its end.
#include <gtest/gtest.h>

#include "tovrek-nat/ice/full/agent.hpp"
#include "tovrek-nat/tests/ice_full/agent_access.hpp"
#include "tovrek-nat/tests/turn/fixture.hpp"

namespace tovrek::nat {
namespace {

using namespace test;

const SocketAddress kGatherHost = addr("192.0.2.10:5000");
const SocketAddress kGatherStun = addr("198.51.100.1:3478");
const SocketAddress kStun2 = addr("198.51.100.2:3478");
const SocketAddress kGatherTurn = addr("198.51.100.9:3478");
const SocketAddress kMapped = addr("203.0.113.77:6000");

IceTurnServer turn_server(const SocketAddress& at, IceTurnTransport transport = IceTurnTransport::Udp) {
  IceTurnServer s;
  s.address = at;
  s.transport = transport;
  s.username = SecretBytes(std::string_view("alice"));
  s.password = SecretBytes(std::string_view("secret"));
  return s;
}

IceAgent gathering_agent(std::vector<SocketAddress> stun, std::vector<IceTurnServer> turn,
                    std::vector<HostAddress> hosts = {{1, kGatherHost}}) {
  IceConfig config;
  config.stun_servers = std::move(stun);
  config.turn_servers = std::move(turn);
  auto agent = IceAgent::create(std::move(config), IceCredentials::make("loca", as_bytes("localpasswordlocalpass")),
                                IceRole::Controlling, 42);
  EXPECT_TRUE(agent);
  EXPECT_TRUE(agent->add_stream(hosts));
  for (uint32_t i = 0; i < 32; ++i) {
    TransactionId id{};
    store_be32(id.data() + 8, 0x100 + i);
    agent->push_transaction_id(id);
  }
  return std::move(*agent);
}

std::vector<IceEvent> events_of(IceAgent& agent) {
  std::vector<IceEvent> out;
  while (auto e = agent.poll_event()) out.push_back(*e);
  return out;
}

std::vector<IceTransmit> transmits_of(IceAgent& agent) {
  std::vector<IceTransmit> out;
  while (auto t = agent.poll_transmit()) out.push_back(std::move(*t));
  return out;
}

const LocalCandidate* find_candidate(const IceAgent& agent, CandidateType kind) {
  for (const LocalCandidate& c : record(agent).local_candidate_list)
    if (c.kind == kind) return &c;
  return nullptr;
}

// Starts gathering transaction `i` as the timer step does and answers it with `mapped`.
void answer_binding(IceAgent& agent, size_t i, const SocketAddress& mapped, Instant now) {
  GatherTransaction& t = record(agent).gather_transactions[i];
  TransactionId id{};
  store_be32(id.data() + 8, 0x5000 + static_cast<uint32_t>(i));
  TransactionStep step = t.transaction.start(id, now);
  t.state = GatherState::InProgress;
  inside(agent).gather_transaction_done(i, step, now);
  Bytes response = answer(t.transaction.request, StunClass::SuccessResponse,
                          [&](StunWriter& w) { ASSERT_TRUE(w.add_xor_address(attr::XorMappedAddress, mapped)); });
  TransactionOutcome outcome = record(agent).gather_transactions[i].transaction.receive(response);
  inside(agent).gather_transaction_done(i, outcome, now);
}

TEST(Gathering, WithoutServersItEndsAtOnceWithHostCandidates) {
  IceAgent agent = gathering_agent({}, {}, {{1, kGatherHost}, {2, addr("192.0.2.10:5001")}, {1, addr("192.0.2.11:5000")}});
  ASSERT_TRUE(agent.start_gathering(at_ms(0)));
  EXPECT_EQ(record(agent).gathering, GatheringState::Gathered);
  EXPECT_FALSE(record(agent).gathering_deadline);
  auto events = events_of(agent);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].kind, IceEvent::Kind::GatheringDone);
  ASSERT_EQ(record(agent).local_candidate_list.size(), 3u);
  const auto& c = record(agent).local_candidate_list;
  EXPECT_EQ(c[0].priority, 2130706431u);
  EXPECT_EQ(c[1].priority, 2130706430u);
  EXPECT_EQ(c[2].priority, candidate_priority(CandidateType::Host, 65534, 1));
  // Two components on one IP share a foundation; another IP gets its own.
  EXPECT_EQ(c[0].foundation, "1");
  EXPECT_EQ(c[1].foundation, "1");
  EXPECT_EQ(c[2].foundation, "2");
  for (const LocalCandidate& h : c) {
    EXPECT_EQ(h.kind, CandidateType::Host);
    EXPECT_EQ(h.base, h.address);
    EXPECT_EQ(h.socket, h.address);
    EXPECT_FALSE(h.related_address);
  }
  EXPECT_EQ(agent.start_gathering(at_ms(1)), make_unexpected(IceError::AlreadyStarted));
}

TEST(Gathering, OneStunAndOneTurnServerStepThePreferencesDown) {
  IceAgent agent = gathering_agent({kGatherStun}, {turn_server(kGatherTurn)});
  ASSERT_TRUE(agent.start_gathering(at_ms(1000)));
  EXPECT_EQ(record(agent).gathering, GatheringState::Gathering);
  EXPECT_EQ(record(agent).gathering_deadline, at_ms(6000));
  EXPECT_EQ(record(agent).next_check_at, at_ms(1000));
  ASSERT_EQ(record(agent).local_candidate_list.size(), 1u);
  EXPECT_EQ(record(agent).local_candidate_list[0].local_preference, 65535);
  ASSERT_EQ(record(agent).gather_transactions.size(), 1u);
  const GatherTransaction& t = record(agent).gather_transactions[0];
  EXPECT_EQ(t.local_preference, 65534);
  EXPECT_EQ(t.server, kGatherStun);
  EXPECT_EQ(t.state, GatherState::Created);
  // N = 3 exchanges at 50 ms is below the floor.
  EXPECT_EQ(t.transaction.rto, Duration::from_millis(500));
  EXPECT_EQ(t.transaction.max_transmissions, 7u);
  EXPECT_EQ(t.transaction.final_wait_factor, 16u);
  ASSERT_EQ(record(agent).relays.size(), 1u);
  EXPECT_EQ(record(agent).relays[0].relayed_preference, 65533);
  EXPECT_EQ(record(agent).relays[0].reflexive_preference, 65532);
  EXPECT_EQ(record(agent).relays[0].state, RelayState::Created);
  EXPECT_EQ(record(agent).relays[0].handle.shared()->server_address(), kGatherTurn);
  EXPECT_EQ(record(agent).relays[0].handle.shared()->state(), TurnState::Idle);

  // A mapping the stack already knows comes last.
  ASSERT_TRUE(agent.add_server_reflexive(0, 1, kGatherHost, kMapped, kStun2));
  const LocalCandidate* srflx = find_candidate(agent, CandidateType::ServerReflexive);
  ASSERT_TRUE(srflx);
  EXPECT_EQ(srflx->local_preference, 65531);
  EXPECT_EQ(srflx->priority, candidate_priority(CandidateType::ServerReflexive, 65531, 1));
  EXPECT_EQ(srflx->related_address, kGatherHost);
  EXPECT_EQ(srflx->base, kGatherHost);
  EXPECT_EQ(srflx->socket, kGatherHost);
  EXPECT_NE(srflx->foundation, record(agent).local_candidate_list[0].foundation);
}

TEST(Gathering, ServersOfTheOtherFamilyStillCountInThePositions) {
  IceAgent agent = gathering_agent({addr("[2001:db8::1]:3478"), kGatherStun}, {turn_server(addr("[2001:db8::9]:3478"))});
  ASSERT_TRUE(agent.start_gathering(at_ms(0)));
  ASSERT_EQ(record(agent).gather_transactions.size(), 1u);
  EXPECT_EQ(record(agent).gather_transactions[0].server, kGatherStun);
  EXPECT_EQ(record(agent).gather_transactions[0].local_preference, 65535 - 2);
  EXPECT_TRUE(record(agent).relays.empty());
}

TEST(Gathering, ManyExchangesRaiseTheRto) {
  // Eleven bases with one STUN server each: 11 × 50 ms.
  std::vector<HostAddress> hosts;
  for (uint8_t i = 0; i < 11; ++i) hosts.push_back({1, SocketAddress(IpAddress::v4({192, 0, 2, uint8_t(20 + i)}), 5000)});
  IceAgent agent = gathering_agent({kGatherStun}, {}, hosts);
  ASSERT_TRUE(agent.start_gathering(at_ms(0)));
  ASSERT_EQ(record(agent).gather_transactions.size(), 11u);
  EXPECT_EQ(record(agent).gather_transactions[0].transaction.rto, Duration::from_millis(550));
}

TEST(Gathering, ServerReflexiveAnswersAndTheEndOfGathering) {
  IceAgent agent = gathering_agent({kGatherStun, kStun2}, {});
  ASSERT_TRUE(agent.start_gathering(at_ms(0)));
  ASSERT_EQ(record(agent).gather_transactions.size(), 2u);
  // The second server answers first with the lower preference.
  answer_binding(agent, 1, kMapped, at_ms(100));
  auto sent = transmits_of(agent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].source, kGatherHost);
  EXPECT_EQ(sent[0].destination, kStun2);
  EXPECT_FALSE(sent[0].via_stream);
  const LocalCandidate* srflx = find_candidate(agent, CandidateType::ServerReflexive);
  ASSERT_TRUE(srflx);
  EXPECT_EQ(srflx->local_preference, 65533);
  std::string second_foundation = srflx->foundation;
  EXPECT_EQ(record(agent).gather_transactions[1].state, GatherState::Done);
  EXPECT_TRUE(record(agent).gather_transactions[1].keepalive);
  EXPECT_EQ(record(agent).gather_transactions[1].refresh_at, at_ms(15100));
  EXPECT_EQ(record(agent).gathering, GatheringState::Gathering);

  // The first reports the same address: one candidate, the better priority.
  answer_binding(agent, 0, kMapped, at_ms(200));
  EXPECT_EQ(record(agent).local_candidate_list.size(), 2u);
  srflx = find_candidate(agent, CandidateType::ServerReflexive);
  EXPECT_EQ(srflx->local_preference, 65534);
  EXPECT_EQ(srflx->priority, candidate_priority(CandidateType::ServerReflexive, 65534, 1));
  EXPECT_NE(srflx->foundation, second_foundation);
  EXPECT_EQ(record(agent).gathering, GatheringState::Gathered);
  auto events = events_of(agent);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, IceEvent::Kind::GatheringDone);

  // A keepalive's answer only moves the refresh time.
  inside(agent).gather_transaction_done(0, TransactionOutcome{TransactionOutcome::Kind::Mapped, addr("203.0.113.78:1"), {}},
                                at_ms(20000));
  EXPECT_EQ(record(agent).local_candidate_list.size(), 2u);
  EXPECT_EQ(record(agent).gather_transactions[0].refresh_at, at_ms(35000));
}

TEST(Gathering, NoNatAndNoAnswerLeaveNoServerReflexiveCandidate) {
  IceAgent agent = gathering_agent({kGatherStun, kStun2}, {});
  ASSERT_TRUE(agent.start_gathering(at_ms(0)));
  answer_binding(agent, 0, kGatherHost, at_ms(100));
  EXPECT_EQ(record(agent).local_candidate_list.size(), 1u);
  GatherTransaction& t = record(agent).gather_transactions[1];
  t.state = GatherState::InProgress;
  inside(agent).gather_transaction_done(1, TransactionStep{TransactionStep::Kind::Failed, {}}, at_ms(40000));
  EXPECT_EQ(t.state, GatherState::Done);
  EXPECT_FALSE(t.keepalive);
  EXPECT_FALSE(t.refresh_at);
  EXPECT_EQ(record(agent).gathering, GatheringState::Gathered);
  EXPECT_EQ(record(agent).local_candidate_list.size(), 1u);
}

TEST(Gathering, TheDeadlineAbandonsWhatIsLeft) {
  IceAgent agent = gathering_agent({kGatherStun}, {turn_server(kGatherTurn)});
  ASSERT_TRUE(agent.start_gathering(at_ms(0)));
  record(agent).gather_transactions[0].state = GatherState::InProgress;
  record(agent).relays[0].state = RelayState::Allocating;
  inside(agent).finish_gathering(at_ms(5000));
  EXPECT_EQ(record(agent).gathering, GatheringState::Gathered);
  EXPECT_FALSE(record(agent).gathering_deadline);
  EXPECT_EQ(record(agent).gather_transactions[0].state, GatherState::Done);
  EXPECT_EQ(record(agent).gather_transactions[0].transaction.state, StunTransaction::State::Idle);
  EXPECT_FALSE(record(agent).gather_transactions[0].keepalive);
  EXPECT_EQ(record(agent).relays[0].state, RelayState::Settled);
  EXPECT_EQ(events_of(agent).at(0).kind, IceEvent::Kind::GatheringDone);
}

TEST(Gathering, StackMappingsAreChecked) {
  IceAgent agent = gathering_agent({}, {});
  EXPECT_EQ(agent.add_server_reflexive(0, 1, kGatherHost, kMapped, std::nullopt), make_unexpected(IceError::UnknownBase));
  ASSERT_TRUE(agent.start_gathering(at_ms(0)));
  EXPECT_EQ(agent.add_server_reflexive(1, 1, kGatherHost, kMapped, std::nullopt), make_unexpected(IceError::UnknownStream));
  EXPECT_EQ(agent.add_server_reflexive(0, 2, kGatherHost, kMapped, std::nullopt), make_unexpected(IceError::UnknownBase));
  EXPECT_EQ(agent.add_server_reflexive(0, 1, addr("192.0.2.10:5002"), kMapped, std::nullopt),
            make_unexpected(IceError::UnknownBase));
  EXPECT_EQ(record(agent).local_candidate_list.size(), 1u);
  ASSERT_TRUE(agent.add_server_reflexive(0, 1, kGatherHost, kMapped, std::nullopt));
  EXPECT_EQ(find_candidate(agent, CandidateType::ServerReflexive)->local_preference, 65534);
  RemoteIceDescription peer;
  peer.ufrag = "peer";
  peer.pwd = SecretBytes(std::string_view("peerpasswordpeerpasswd"));
  ASSERT_TRUE(agent.set_remote_description(0, peer, at_ms(10)));
  EXPECT_EQ(agent.add_server_reflexive(0, 1, kGatherHost, addr("203.0.113.1:1"), std::nullopt),
            make_unexpected(IceError::AlreadyPaired));
  EXPECT_EQ(record(agent).local_candidate_list.size(), 2u);
}

// A relay of the agent driven against the scripted TURN server of the client tests.
struct RelayGathering : ::testing::Test {
  IceAgent agent = gathering_agent({kGatherStun}, {turn_server(kGatherTurn)});
  LongTermKey key = long_term_key(as_bytes("alice"), as_bytes("example.org"), as_bytes("secret"),
                                  PasswordAlgorithm::Md5);

  void SetUp() override { ASSERT_TRUE(agent.start_gathering(at_ms(0))); }

  SharedTurnClient& client() { return *record(agent).relays[0].handle.shared(); }
  // The timer step's allocation start.
  void start_allocation(uint64_t ms) {
    inside(agent).feed_relay_transaction_ids(0);
    ASSERT_TRUE(client().allocate(at_ms(ms)));
    record(agent).relays[0].state = RelayState::Allocating;
    inside(agent).poll_relay(0, at_ms(ms));
  }
  Bytes sent_to_turn() {
    auto sent = transmits_of(agent);
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return {};
    EXPECT_EQ(sent[0].destination, kGatherTurn);
    EXPECT_EQ(sent[0].source, kGatherHost);
    return sent[0].bytes;
  }
  void feed(const Bytes& b, uint64_t ms) {
    inside(agent).feed_relay_transaction_ids(0);
    client().receive(b, at_ms(ms));
    inside(agent).poll_relay(0, at_ms(ms));
  }
  // The 401 round, then `final_answer` to the keyed Allocate.
  void allocate_with(const std::function<void(StunWriter&)>& body, StunClass cls = StunClass::SuccessResponse) {
    start_allocation(10);
    feed(answer(sent_to_turn(), StunClass::ErrorResponse, challenge(401, "example.org", "n1")), 20);
    feed(answer(sent_to_turn(), cls, body, &key), 30);
  }
};

TEST_F(RelayGathering, AllocationYieldsRelayedAndServerReflexiveCandidates) {
  allocate_with(allocated("198.51.100.50:50000"));
  IceRelay& relay = record(agent).relays[0];
  EXPECT_EQ(relay.state, RelayState::Settled);
  EXPECT_EQ(relay.refresh_at, at_ms(15030));
  ASSERT_TRUE(relay.candidate);
  const LocalCandidate& relayed = record(agent).local_candidate_list.at(*relay.candidate);
  EXPECT_EQ(relayed.kind, CandidateType::Relayed);
  EXPECT_EQ(relayed.address, addr("198.51.100.50:50000"));
  EXPECT_EQ(relayed.related_address, addr("198.51.100.7:40000"));
  EXPECT_EQ(relayed.base, relayed.address);
  EXPECT_EQ(relayed.socket, kGatherHost);
  EXPECT_EQ(relayed.relay, 0u);
  EXPECT_EQ(relayed.local_preference, 65533);
  EXPECT_EQ(relayed.priority, candidate_priority(CandidateType::Relayed, 65533, 1));
  const LocalCandidate* srflx = find_candidate(agent, CandidateType::ServerReflexive);
  ASSERT_TRUE(srflx);
  EXPECT_EQ(srflx->address, addr("198.51.100.7:40000"));
  EXPECT_EQ(srflx->local_preference, 65532);
  // The STUN exchange is still open, so gathering goes on.
  EXPECT_EQ(record(agent).gathering, GatheringState::Gathering);
}

TEST_F(RelayGathering, AllocationWithoutMappedAddress) {
  allocate_with([](StunWriter& w) {
    ASSERT_TRUE(w.add_xor_address(attr::XorRelayedAddress, addr("198.51.100.50:50000")));
    ASSERT_TRUE(w.add_attribute(attr::Lifetime, u32be(600)));
  });
  const LocalCandidate* relayed = find_candidate(agent, CandidateType::Relayed);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->related_address, addr("0.0.0.0:9"));
  EXPECT_FALSE(find_candidate(agent, CandidateType::ServerReflexive));
}

TEST_F(RelayGathering, RelayedAddressOnAHostCandidateMakesNoCandidate) {
  allocate_with(allocated(to_string(kGatherHost)));
  EXPECT_EQ(record(agent).relays[0].state, RelayState::Settled);
  EXPECT_FALSE(record(agent).relays[0].candidate);
  EXPECT_FALSE(find_candidate(agent, CandidateType::Relayed));
}

TEST_F(RelayGathering, QuotaRefusalFallsBackToABindingWithTheTurnServer) {
  allocate_with([](StunWriter& w) { ASSERT_TRUE(w.add_error_code(486, "Allocation Quota Reached")); },
                StunClass::ErrorResponse);
  IceRelay& relay = record(agent).relays[0];
  EXPECT_EQ(relay.state, RelayState::Settled);
  ASSERT_TRUE(relay.outcome);
  EXPECT_EQ(relay.outcome->kind, RelayOutcome::Kind::AllocationRefused);
  EXPECT_EQ(to_string(relay.outcome->error), "this user is at the allocation quota");
  EXPECT_FALSE(relay.refresh_at);
  ASSERT_EQ(record(agent).gather_transactions.size(), 2u);
  const GatherTransaction& fallback = record(agent).gather_transactions[1];
  EXPECT_EQ(fallback.server, kGatherTurn);
  EXPECT_EQ(fallback.base, 0u);
  EXPECT_EQ(fallback.local_preference, 65532);
  EXPECT_EQ(fallback.transaction.rto, Duration::from_millis(500));
  EXPECT_EQ(fallback.state, GatherState::Created);
  answer_binding(agent, 1, kMapped, at_ms(100));
  const LocalCandidate* srflx = find_candidate(agent, CandidateType::ServerReflexive);
  ASSERT_TRUE(srflx);
  EXPECT_EQ(srflx->local_preference, 65532);
  EXPECT_FALSE(find_candidate(agent, CandidateType::Relayed));
}

TEST_F(RelayGathering, OtherRefusalsDoNotFallBack) {
  allocate_with([](StunWriter& w) { ASSERT_TRUE(w.add_error_code(403, "Forbidden")); }, StunClass::ErrorResponse);
  EXPECT_EQ(record(agent).relays[0].outcome->kind, RelayOutcome::Kind::AllocationRefused);
  EXPECT_EQ(record(agent).gather_transactions.size(), 1u);
}

TEST_F(RelayGathering, AnAllocationAfterGatheringIsGivenBack) {
  start_allocation(10);
  feed(answer(sent_to_turn(), StunClass::ErrorResponse, challenge(401, "example.org", "n1")), 20);
  Bytes keyed = sent_to_turn();
  inside(agent).finish_gathering(at_ms(5000));
  EXPECT_EQ(record(agent).relays[0].state, RelayState::Settled);
  feed(answer(keyed, StunClass::SuccessResponse, allocated("198.51.100.50:50000"), &key), 5100);
  EXPECT_EQ(record(agent).relays[0].state, RelayState::Released);
  EXPECT_TRUE(record(agent).relays[0].handle.released());
  EXPECT_FALSE(find_candidate(agent, CandidateType::Relayed));
  Bytes release = sent_to_turn();
  auto m = StunMessage::parse_whole(release);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->method(), turn_method::Refresh);
  EXPECT_EQ(load_be32(m->find(attr::Lifetime)->value.data()), 0u);
}

// Gathering that ends before the allocation is answered leaves a relay with
// nothing allocated: the report shows it pending, then released when the
// late allocation is given back.
TEST_F(RelayGathering, AnAllocationUnansweredAtTheDeadlineIsReportedPending) {
  start_allocation(10);
  feed(answer(sent_to_turn(), StunClass::ErrorResponse, challenge(401, "example.org", "n1")), 20);
  Bytes keyed = sent_to_turn();
  agent.handle_timeout(at_ms(5000));
  EXPECT_EQ(record(agent).gathering, GatheringState::Gathered);
  auto report = agent.relays_report();
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0], (RelayReport{RelayStatus::RelayPending, std::nullopt, kGatherTurn, std::nullopt}));
  feed(answer(keyed, StunClass::SuccessResponse, allocated("198.51.100.50:50000"), &key), 5100);
  EXPECT_EQ(agent.relays_report()[0].status, RelayStatus::RelayReleased);
}

TEST_F(RelayGathering, ALostAllocationIsRecorded) {
  allocate_with(allocated("198.51.100.50:50000"));
  client().with_client([](TurnClient& c) { c.close(); });
  inside(agent).poll_relay(0, at_ms(100));
  ASSERT_TRUE(record(agent).relays[0].outcome);
  EXPECT_EQ(record(agent).relays[0].outcome->kind, RelayOutcome::Kind::AllocationLost);
  EXPECT_EQ(record(agent).relays[0].state, RelayState::Settled);
  EXPECT_FALSE(record(agent).relays[0].refresh_at);
}

TEST(RelayGatheringStream, AStreamRelayKeepsItsMappedAddressOut) {
  IceAgent agent = gathering_agent({}, {turn_server(kGatherTurn, IceTurnTransport::Tcp)});
  ASSERT_TRUE(agent.start_gathering(at_ms(0)));
  SharedTurnClient& shared = *record(agent).relays[0].handle.shared();
  EXPECT_TRUE(shared.uses_stream());
  inside(agent).feed_relay_transaction_ids(0);
  ASSERT_TRUE(shared.allocate(at_ms(0)));
  record(agent).relays[0].state = RelayState::Allocating;
  inside(agent).poll_relay(0, at_ms(0));
  auto sent = transmits_of(agent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].via_stream);
  LongTermKey key = long_term_key(as_bytes("alice"), as_bytes("example.org"), as_bytes("secret"),
                                  PasswordAlgorithm::Md5);
  inside(agent).feed_relay_transaction_ids(0);
  shared.receive(answer(sent[0].bytes, StunClass::ErrorResponse, challenge(401, "example.org", "n1")), at_ms(1));
  inside(agent).poll_relay(0, at_ms(1));
  sent = transmits_of(agent);
  ASSERT_EQ(sent.size(), 1u);
  shared.receive(answer(sent[0].bytes, StunClass::SuccessResponse, allocated("198.51.100.50:50000"), &key), at_ms(2));
  inside(agent).poll_relay(0, at_ms(2));
  const LocalCandidate* relayed = find_candidate(agent, CandidateType::Relayed);
  ASSERT_TRUE(relayed);
  EXPECT_FALSE(find_candidate(agent, CandidateType::ServerReflexive));
  // A stream relay has a foundation of its own.
  EXPECT_EQ(record(agent).foundations.back(),
            (FoundationKey{CandidateType::Relayed, relayed->address.ip(), kGatherTurn.ip(), 1}));
  EXPECT_EQ(record(agent).gathering, GatheringState::Gathered);
}

}  // namespace
}  // namespace tovrek::nat
