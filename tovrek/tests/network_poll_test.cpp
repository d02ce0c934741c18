// The network side of the poll: nothing on a stack without STUN, relay
// failures closing their connection in the same poll, calls' TURN
// connections closed once no call uses them, the deadline; and the network
// test's echo figures and verdicts.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tovrek/engine/network_poll.hpp"
#include "tovrek/engine/network_test.hpp"
#include "tovrek/tests/engine_fixture.hpp"

namespace tovrek::engine {
namespace {

using testing::EngineTest;
using testing::kLocal;

const SocketAddress kStun = *SocketAddress::parse("198.51.100.1:3478");
const SocketAddress kTurn = *SocketAddress::parse("198.51.100.9:3478");
const SocketAddress kOtherSocket = *SocketAddress::parse("192.0.2.10:4010");

// Each test starts with no network side and adds just the part it needs. STUN and TURN are
// switched on separately, and both clients draw on the engine's media entropy.
class NetworkPollTest : public EngineTest {
 protected:
  void with_stun() { engine.network.nat.emplace(kStun, engine.media.media_entropy); }
  void with_turn(TurnTransport transport) {
    engine.network.turn.emplace(kTurn, SecretBytes(std::string_view("alice")), SecretBytes(std::string_view("secret")),
                                transport, engine.media.media_entropy);
  }
};

TEST_F(NetworkPollTest, StackWithoutStunHasNoNetworkSide) {
  // Both entries would give a report once STUN is there: a call connection with no session left on
  // it, and a relay already lost. Without it they stay silent and set no deadline, so a host has
  // nothing to wake up for.
  engine.network.call_turn_connections.insert(kOtherSocket);
  engine.network.lost_relays.push_back(kOtherSocket);
  EXPECT_TRUE(network_poll_timers(engine.network, now).empty());
  EXPECT_TRUE(network_poll_reports(engine).empty());
  EXPECT_FALSE(engine.network.next_deadline());
}

TEST_F(NetworkPollTest, FailedStackRelayWithAnOpenConnectionIsReportedAndClosedInOnePoll) {
  with_stun();
  with_turn(TurnTransport::Tcp);
  // Only kOtherSocket has an open connection. kLocal is put straight into lost_relays, so its
  // failure must be reported without a Close.
  engine.network.stack_turn_open.insert(kOtherSocket);
  engine.network.turn->allocate(kOtherSocket, now);
  engine.network.lost_relays.push_back(kLocal);
  // Taking the Allocate out first leaves the closed stream as the one new event for the report
  // poll below.
  ASSERT_EQ(network_poll_timers(engine.network, now).size(), 1u) << "the Allocate";
  engine.network.turn->stream_closed(kOtherSocket, now);

  const std::vector<NetworkReport> reports = network_poll_reports(engine);
  const nat::TurnClientError closed = nat::TurnClientError::of(nat::TurnClientError::Kind::Closed);
  // Order matters to the host: relays already lost come first, then the failure the TURN client
  // has just raised, then the Close for the connection that failure leaves useless.
  EXPECT_EQ(reports, (std::vector<NetworkReport>{
                         {RelayOutcome{RelayOutcome::Failed{kLocal, closed}}},
                         {RelayOutcome{RelayOutcome::Failed{kOtherSocket, closed}}},
                         {TurnStreamRequest{TurnStreamRequest::Kind::Close, kOtherSocket}},
                     }));
  // Reporting the Close also drops the socket from the open set, and the failures are consumed, so
  // a second poll repeats nothing.
  EXPECT_FALSE(engine.network.stack_turn_open.contains(kOtherSocket));
  EXPECT_TRUE(network_poll_reports(engine).empty());
}

TEST_F(NetworkPollTest, CallsTurnConnectionClosesAtThePollAfterItsLastCallLeaves) {
  with_stun();
  add_session(1);
  add_session(2);
  // The connection is held for calls as a group, not for one session. Each report poll checks
  // whether a remaining session still uses the socket, so erasing a session needs no clean-up call
  // of its own.
  engine.network.call_turn_connections.insert(kLocal);
  EXPECT_TRUE(network_poll_reports(engine).empty());
  engine.media.media_sessions.erase(1);
  EXPECT_TRUE(network_poll_reports(engine).empty()) << "call 2 still runs on it";
  engine.media.media_sessions.erase(2);
  EXPECT_EQ(network_poll_reports(engine),
            (std::vector<NetworkReport>{{TurnStreamRequest{TurnStreamRequest::Kind::Close, kLocal}}}));
  // The Close is asked for once, since the entry leaves the set with it.
  EXPECT_TRUE(network_poll_reports(engine).empty());
}

TEST_F(NetworkPollTest, DeadlineIsTheEarlierOfMappingsAndRelays) {
  with_stun();
  EXPECT_FALSE(engine.network.next_deadline());
  engine.network.nat->map(kLocal, true, now);  // first retransmission 0.5 s on
  EXPECT_EQ(engine.network.next_deadline(), now + Duration::from_millis(500));
  with_turn(TurnTransport::Udp);
  engine.network.turn->allocate(kOtherSocket, now);
  // The relay's own deadline is not earlier than the mapping's, so adding it leaves the answer at
  // 500 ms.
  EXPECT_EQ(engine.network.next_deadline(), now + Duration::from_millis(500));
  engine.network.nat->remove(kLocal);
  // With the mapping gone, the relay's deadline is the one left.
  EXPECT_EQ(engine.network.next_deadline(), engine.network.turn->next_deadline());
  // The timers' datagrams leave mappings first.
  engine.network.nat->map(kLocal, false, now);
  // At 500 ms both sides have two datagrams due: the first request, not yet taken by a poll, and
  // its retransmission. One call returns all four.
  const auto sends = network_poll_timers(engine.network, now + Duration::from_millis(500));
  std::string kinds;
  for (const NetworkSend& s : sends) kinds += std::holds_alternative<OutgoingStun>(s.value) ? 'S' : 'T';
  EXPECT_EQ(kinds, "SSTT") << "the mappings' request and retransmission, then the relay's";
}

TEST(NetworkTestEcho, FiguresAndVerdicts) {
  struct Case {
    const char* name;
    // In the order the rows fill it: packets received, packets lost, round trip if known, jitter,
    // playout delay.
    EchoMeasurement m;
    double loss_percent;
    Duration one_way;
    uint8_t verdict;
  };
  const Duration playout = Duration::from_millis(40);
  // Loss is lost over received plus lost, so 5 of 1005 in the first row; with no packets at all it
  // is 100 %, not a division by zero. One-way delay is half the round trip plus the playout delay:
  // 100 / 2 + 40 = 90 ms, with jitter left out. Halving 3 s must give 1500 ms, so whole seconds
  // may not be halved alone. Verdict 1 is the best and 3 the worst.
  const std::vector<Case> cases = {
      {"good line", {1000, 5, Duration::from_millis(100), Duration::from_millis(10), playout}, 5.0 * 100 / 1005,
       Duration::from_millis(90), 1},
      {"nothing came back", {0, 0, std::nullopt, Duration{}, Duration{}}, 100.0, Duration{}, 3},
      {"a round trip of 650 ms", {1000, 0, Duration::from_millis(650), Duration{}, Duration{}}, 0.0,
       Duration::from_millis(325), 3},
      {"an odd second halved", {1000, 0, Duration::from_secs(3), Duration{}, Duration{}}, 0.0,
       Duration::from_millis(1500), 3},
      {"jitter over 20 ms", {1000, 0, std::nullopt, Duration::from_millis(30), Duration{}}, 0.0, Duration{}, 2},
      {"jitter over 50 ms", {1000, 0, std::nullopt, Duration::from_millis(51), Duration{}}, 0.0, Duration{}, 3},
      {"loss of 2 %", {980, 20, std::nullopt, Duration{}, Duration{}}, 2.0, Duration{}, 2},
      {"loss of 3 %", {970, 30, std::nullopt, Duration{}, Duration{}}, 3.0, Duration{}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EchoQuality q = network_test_echo_quality(c.m);
    EXPECT_DOUBLE_EQ(q.loss_percent, c.loss_percent);
    EXPECT_EQ(q.one_way_delay, c.one_way);
    EXPECT_EQ(q.verdict, c.verdict);
    // The measured values pass through unchanged, including a round trip that is unknown.
    EXPECT_EQ(q.round_trip, c.m.round_trip);
    EXPECT_EQ(q.jitter, c.m.jitter);
  }
  const EchoQuality good = network_test_echo_quality(cases[0].m);
  EXPECT_NEAR(good.loss_percent, 0.4975, 0.0001);
  EXPECT_GE(good.mos, 4.0f);
  EXPECT_GT(good.r_factor, 80);
}

TEST(NetworkTestVerdict, WorstOfThePartsTested) {
  using Probe = NetworkTestVerdicts::ServerProbe;
  // Just the verdict is set, as the overall verdict is meant to follow from it and not from the
  // other echo figures.
  EchoQuality bad_echo;
  bad_echo.verdict = 3;
  EchoQuality fair_echo;
  fair_echo.verdict = 2;
  struct Case {
    NetworkTestVerdicts test;
    uint8_t verdict;
  };
  // The highest number wins. An unanswered server probe counts as 3 by itself, while a probe or
  // echo that was not run does not worsen the result.
  const std::vector<Case> cases = {
      {{1, 1, Probe::None, std::nullopt}, 1},
      {{2, 1, Probe::Answered, std::nullopt}, 2},
      {{1, 1, Probe::Unanswered, std::nullopt}, 3},
      {{1, 2, Probe::None, fair_echo}, 2},
      {{1, 1, Probe::Answered, bad_echo}, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(network_test_verdict(c.test), c.verdict);
}

}  // namespace
}  // namespace tovrek::engine
