// Connection flows and keep-alives: asking the host for an account's
// connection, the ten-second wait, and what keeps each path open.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "agent_fixture.hpp"
#include "pump_fixture.hpp"
#include "testing/agent_internals.hpp"
#include "tovrek-core/tests/endpoint/endpoint_access.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/flow/flow_usage.hpp"
#include "tovrek-ua/keepalive/keepalive_usage.hpp"
#include "tovrek-ua/keepalive/keepalive_commands.hpp"
#include "tovrek-ua/lifecycle/lifecycle_commands.hpp"
#include "tovrek-ua/registration/registration_commands.hpp"

namespace tovrek::ua {
namespace {

using testing::AgentInternals;

// The flow and keep-alive usages' entries, each with its own context.
FlowCheck check_flow(Agent& a, AccountId id, Instant now) {
  UsageContext ctx = a.context();
  return AgentInternals::flows(a).check(ctx, id, now);
}
void reschedule_keepalives(Agent& a, Instant now) {
  UsageContext ctx = a.context();
  AgentInternals::keepalives(a).reschedule(ctx, now);
}

using namespace testing;
namespace in = core::transport_input;

// Drains the whole event queue: events of other kinds are dropped, and a second call reports only
// the connections asked for since the first.
std::vector<event::TransportWanted> flow_wanted(Agent& a) {
  std::vector<event::TransportWanted> out;
  while (auto e = a.pop_event())
    if (const auto* t = e->get<event::TransportWanted>()) out.push_back(*t);
  return out;
}

// Empties the transmit queue as well, so an empty result means nothing has left since the last
// call. The text is copied into its own string because the bytes belong to the transmit taken in
// that turn of the loop.
std::vector<std::string> flow_sent(Agent& a) {
  std::vector<std::string> out;
  while (auto m = a.poll_transmit()) out.emplace_back(as_text(ByteSpan(*m->bytes)));
  return out;
}

struct FlowTest : ::testing::Test {
  Agent a = agent();
  const SocketAddress local = sa("192.0.2.10:5061");
  const SocketAddress server = sa("198.51.100.20:5061");
  AccountId id = 0;

  // The account names a destination and a stream protocol but no transport, so it depends on a
  // flow. Without a registrar it never sends a REGISTER, and its flow has to be started by the
  // pump instead.
  void add_tls_account(bool registers = true) {
    AccountConfig c(*core::Uri::parse("sip:alice@example.com"), *core::Uri::parse("sip:alice@192.0.2.10:5061"));
    if (registers) c.registrar = *core::Uri::parse("sip:example.com");
    c.destination = server;
    c.stream_protocol = core::Transport::Tls;
    id = a.add_account(std::move(c));
  }
  // The addresses are the same whatever the kind, so a test can bind a transport that differs from
  // the account's wish in protocol alone. A failed ASSERT here ends this helper, not the test that
  // called it.
  void bind(core::TransportId t, core::Transport kind, Instant now) {
    ASSERT_TRUE(a.receive(in::Bound{local, server, t, kind}, now));
  }
};

TEST_F(FlowTest, ATlsAccountAsksForItsConnectionAndRegistersOnTheMatchingBind) {
  add_tls_account();
  ASSERT_TRUE(a.registration_commands().register_account(id, kStart));
  auto wanted = flow_wanted(a);
  ASSERT_EQ(wanted.size(), 1u);
  EXPECT_EQ(wanted[0].protocol, core::Transport::Tls);
  EXPECT_EQ(wanted[0].destination, server);
  // An ask made for an account's flow carries zero in both byte counts.
  EXPECT_EQ(wanted[0].request_bytes, 0u);
  EXPECT_EQ(wanted[0].limit_bytes, 0u);
  // The command succeeded, but the REGISTER is held back until there is a connection to send it
  // on.
  EXPECT_TRUE(flow_sent(a).empty());

  // This bind has the right two addresses and the wrong protocol. A match by address alone would
  // let the REGISTER out here.
  bind(4, core::Transport::Tcp, kStart + Duration::from_secs(1));
  EXPECT_TRUE(flow_sent(a).empty());
  // Nine seconds is still inside the wait that began at kStart, so the held REGISTER goes out
  // during the bind without a new command.
  bind(5, core::Transport::Tls, kStart + Duration::from_secs(9));
  auto sent = flow_sent(a);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].starts_with("REGISTER sip:example.com SIP/2.0\r\nVia: SIP/2.0/TLS ")) << sent[0];
  EXPECT_EQ(a.account(id)->transport, 5u);
}

TEST_F(FlowTest, WithoutABindTheWaitEndsAtExactlyTenSecondsAndTheNextCheckAsksAgain) {
  add_tls_account();
  // The first check does two things: it asks the host for the connection and starts the wait.
  EXPECT_EQ(check_flow(a, id, kStart).kind, FlowCheck::Kind::WaitUntil);
  ASSERT_EQ(flow_wanted(a).size(), 1u);
  const FlowCheck before = check_flow(a, id, kStart + Duration::from_secs(10) - Duration::from_nanos(1));
  EXPECT_EQ(before.kind, FlowCheck::Kind::WaitUntil);
  // The end is a fixed instant counted from the first ask. Checking again just before it does not
  // push it back.
  EXPECT_EQ(before.until, kStart + Duration::from_secs(10));
  // The end itself no longer belongs to the wait: one nanosecond earlier the answer was WaitUntil,
  // at exactly 10 s it is GaveUp.
  EXPECT_EQ(check_flow(a, id, kStart + Duration::from_secs(10)).kind, FlowCheck::Kind::GaveUp);
  // Covers both checks since the queue was last drained: neither the repeated check during the
  // wait nor the one that gave up asks the host again.
  EXPECT_TRUE(flow_wanted(a).empty());
  // Giving up clears the wait, so another check at the very same instant starts a new one and asks
  // once more.
  EXPECT_EQ(check_flow(a, id, kStart + Duration::from_secs(10)).kind, FlowCheck::Kind::WaitUntil);
  EXPECT_EQ(flow_wanted(a).size(), 1u);
}

TEST_F(FlowTest, AConnectionBoundBeforeTheAccountIsFoundWithoutAnEvent) {
  // The transport is bound while no account exists, so the check has to find it among those
  // already bound; no later bind will announce it.
  bind(5, core::Transport::Tls, kStart);
  add_tls_account();
  EXPECT_EQ(check_flow(a, id, kStart).kind, FlowCheck::Kind::Ready);
  EXPECT_EQ(a.account(id)->transport, 5u);
  EXPECT_TRUE(flow_wanted(a).empty());
}

TEST_F(FlowTest, AnAccountStillToBeLocatedIsReady) {
  AccountConfig c(*core::Uri::parse("sip:alice@example.com"), *core::Uri::parse("sip:alice@192.0.2.10"));
  c.stream_protocol = core::Transport::Tls;
  // The account has a server URI in place of a destination address. With no address to connect to
  // yet, the check lets the account pass instead of asking for a connection.
  c = std::move(c).set_server_uri(*core::Uri::parse("sip:example.com"));
  id = a.add_account(std::move(c));
  EXPECT_EQ(check_flow(a, id, kStart).kind, FlowCheck::Kind::Ready);
  EXPECT_TRUE(flow_wanted(a).empty());
}

TEST_F(FlowTest, AFailedConnectionIsAskedForAgainInTheSamePoll) {
  add_tls_account();
  bind(5, core::Transport::Tls, kStart);
  ASSERT_EQ(check_flow(a, id, kStart).kind, FlowCheck::Kind::Ready);
  (void)flow_wanted(a);
  (void)a.receive(in::Failed{5, core::TransportFailureReason::Other}, kStart);
  // Nothing is driven between the failure and this line, so the new ask must come out of receive
  // itself.
  auto wanted = flow_wanted(a);
  ASSERT_EQ(wanted.size(), 1u);
  EXPECT_EQ(wanted[0].protocol, core::Transport::Tls);
  // The set of flows to ask for again is emptied in the same poll. An entry left in it could lead
  // to a second ask.
  EXPECT_TRUE(AgentInternals::flows(a).reask().empty());
}

TEST_F(FlowTest, AnAccountThatNeverRegistersStartsItsFlowOnce) {
  add_tls_account(false);
  a.drive(kStart);
  EXPECT_EQ(flow_wanted(a).size(), 1u);
  // By 20 s the ten-second wait is over and nothing was bound, yet the pump does not ask again:
  // for such an account it starts the flow once.
  a.drive(kStart + Duration::from_secs(20));
  EXPECT_TRUE(flow_wanted(a).empty());
}

// A rebind to a transport that is not the account's own connection asks
// the host for one again at the next pump.
TEST_F(FlowTest, ARebindAwayFromItsConnectionStartsTheFlowAgain) {
  add_tls_account(false);
  a.drive(kStart);
  ASSERT_EQ(flow_wanted(a).size(), 1u);
  const SocketAddress moved = sa("198.51.100.30:5061");
  // Transport 9 is not bound in this test, so after the rebind the account has a new destination
  // and no connection to it.
  ASSERT_TRUE(a.rebind_account(id, 9, moved, *core::Uri::parse("sip:alice@192.0.2.11:5061"), kStart));
  // Only one second after the first ask. The ten-second wait for the old destination must not hold
  // back the ask for the new one.
  a.drive(kStart + Duration::from_secs(1));
  auto wanted = flow_wanted(a);
  ASSERT_EQ(wanted.size(), 1u);
  EXPECT_EQ(wanted[0].destination, moved);
}

// --- Keep-alives -------------------------------------------------------------

struct KeepaliveTest : ::testing::Test {
  Agent a = agent();
  const SocketAddress udp_local = sa("192.0.2.10:5060");
  const SocketAddress server = sa("198.51.100.20:5060");

  // Binds the UDP transport that udp_account names. Tests that swap in a fresh agent call this
  // again by hand, since the new agent has no transport bound.
  void SetUp() override {
    ASSERT_TRUE(a.receive(in::Bound{udp_local, std::nullopt, 1, core::Transport::Udp}, kStart));
  }
  AccountConfig udp_account(bool registers) {
    AccountConfig c(*core::Uri::parse("sip:alice@example.com"), *core::Uri::parse("sip:alice@192.0.2.10:5060"));
    if (registers) c.registrar = *core::Uri::parse("sip:example.com");
    c.destination = server;
    c.transport = 1;
    return c;
  }
  // The instants at which CR LF CR LF left, ticking every second until `until`.
  std::vector<Instant> keepalives_until(Instant until) {
    std::vector<Instant> at;
    // Both ends are included: with `until` 120 s after kStart the loop ticks 121 times, the first
    // at kStart itself.
    for (Instant now = kStart; !(until < now); now = now + Duration::from_secs(1)) {
      a.handle_timeout(now);
      // Takes everything the tick produced, so other messages such as a REGISTER are discarded
      // here and cannot be inspected afterwards.
      while (auto m = a.poll_transmit())
        if (*m->bytes == Bytes{'\r', '\n', '\r', '\n'}) {
          EXPECT_EQ(m->destination, server);
          at.push_back(now);
        }
    }
    return at;
  }
};

TEST_F(KeepaliveTest, ARegisteringAccountBehindANatSendsEvery20To25Seconds) {
  AccountId id = a.add_account(udp_account(true));
  ASSERT_TRUE(send_register(a, id, false, kStart));
  // The mapped address differs from the local one, which puts the account behind a NAT. It gets no
  // interval of its own, so the 20 to 25 s come from that mapping.
  EXPECT_EQ(a.apply_signalling_mapping(1, udp_local, sa("203.0.113.5:40000"), kStart), 1u);
  (void)a.poll_transmit();
  std::vector<Instant> at = keepalives_until(kStart + Duration::from_secs(120));
  // With gaps of at most 26 s, four keep-alives need at most 104 s and so fit into the 120 s.
  ASSERT_GE(at.size(), 4u);
  // Whole-second ticks: each gap is the jittered 20..25 s rounded up to the tick.
  Instant previous = kStart;
  for (Instant t : at) {
    EXPECT_GE(t - previous, Duration::from_secs(20));
    EXPECT_LE(t - previous, Duration::from_secs(26));
    previous = t;
  }
}

TEST_F(KeepaliveTest, WhoKeepsAUdpPathOpen) {
  struct Case {
    const char* name;
    bool registers;
    bool behind_nat;
    // With nullopt the account has no interval of its own, and whether it sends depends on the
    // other two columns.
    std::optional<Duration> own;
    bool sends;
  };
  // An interval of its own is enough for an account to send, registering or not. Without one,
  // neither registering nor a NAT is enough alone; the test above covers the two together.
  const std::vector<Case> cases = {
      {"registering, not behind a NAT", true, false, std::nullopt, false},
      {"registering, own interval", true, false, Duration::from_secs(30), true},
      {"never registers, behind a NAT", false, true, std::nullopt, false},
      {"never registers, own interval", false, false, Duration::from_secs(30), true},
  };
  for (const Case& c : cases) {
    // Each case starts from a new agent, so no account, mapping or scheduled keep-alive carries
    // over from the case before.
    Agent fresh = agent();
    std::swap(a, fresh);
    SetUp();
    AccountConfig config = udp_account(c.registers);
    config.keepalive = c.own;
    AccountId id = a.add_account(std::move(config));
    if (c.registers) {
      ASSERT_TRUE(send_register(a, id, false, kStart));
    }
    if (c.behind_nat) (void)a.apply_signalling_mapping(1, udp_local, sa("203.0.113.5:40000"), kStart);
    reschedule_keepalives(a, kStart);
    // Sixty-one seconds hold two whole intervals of 30 s, so an empty result means no keep-alive
    // is scheduled, not that it is still to come.
    std::vector<Instant> at = keepalives_until(kStart + Duration::from_secs(61));
    EXPECT_EQ(!at.empty(), c.sends) << c.name;
    if (c.own && !at.empty()) {
      // Jitter may shorten an interval by up to a fifth and never lengthens it: 30 s less 6 s
      // gives the lower bound of 24 s.
      EXPECT_GE(at[0] - kStart, Duration::from_secs(24)) << c.name;
      EXPECT_LE(at[0] - kStart, Duration::from_secs(30)) << c.name;
    }
  }
}

// The same whether a reschedule is asked for or the pump runs its own.
TEST_F(KeepaliveTest, ATlsConnectionKeepsTheShortestIntervalOfItsAccounts) {
  for (const bool by_pump : {false, true}) {
    Agent fresh = agent();
    std::swap(a, fresh);
    SetUp();
    const char* how = by_pump ? "pump" : "reschedule";
    const auto reschedule = [&] {
      if (by_pump)
        a.drive(kStart);
      else
        reschedule_keepalives(a, kStart);
    };
    const SocketAddress tls_server = sa("198.51.100.20:5061");
    ASSERT_TRUE(a.receive(in::Bound{sa("192.0.2.10:5061"), tls_server, 7, core::Transport::Tls}, kStart));
    auto tls_account = [&](uint64_t secs) {
      AccountConfig c(*core::Uri::parse("sip:alice@example.com"), *core::Uri::parse("sip:alice@192.0.2.10:5061"));
      c.destination = tls_server;
      c.transport = 7;
      c.keepalive = Duration::from_secs(secs);
      return a.add_account(std::move(c));
    };
    const AccountId thirty = tls_account(30);
    const AccountId twenty = tls_account(20);
    reschedule();
    // A lambda, so that each use reads the endpoint's current value and not one taken before the
    // accounts changed.
    auto endpoint_interval = [&] { return core::inside(a.endpoint()).keepalive_interval_for(core::TransportId{7}); };
    // The interval is held twice, in the usage's map by transport and in the endpoint that sends
    // the pings. Both must show the shorter of 30 and 20 s.
    EXPECT_EQ(AgentInternals::keepalives(a).streams().at(7), Duration::from_secs(20)) << how;
    EXPECT_EQ(endpoint_interval(), Duration::from_secs(20)) << how;
    a.remove_account(twenty);
    reschedule();
    // The interval has to be worked out again from the accounts that remain. A minimum that was
    // only ever lowered would stay at 20 s.
    EXPECT_EQ(endpoint_interval(), Duration::from_secs(30)) << how;
    a.remove_account(thirty);
    reschedule();
    // When the last account on the connection goes, its entry is removed altogether.
    EXPECT_FALSE(AgentInternals::keepalives(a).streams().contains(7)) << how;
    EXPECT_TRUE(AgentInternals::keepalives(a).intervals().empty()) << how;
  }
}

// With no reschedule asked for, the pumps alone follow what moves an
// account's keep-alive: its registration and its transport.
TEST_F(KeepaliveTest, EachPumpFollowsRegistrationsAndTransports) {
  AccountConfig registers = udp_account(true);
  registers.keepalive = Duration::from_secs(30);
  const AccountId registering = a.add_account(std::move(registers));
  a.drive(kStart);
  // An interval of its own does not count for an account with a registrar until it registers.
  EXPECT_FALSE(AgentInternals::keepalives(a).intervals().contains(registering)) << "not registering yet";
  ASSERT_TRUE(send_register(a, registering, false, kStart));
  a.drive(kStart);
  EXPECT_TRUE(AgentInternals::keepalives(a).intervals().contains(registering));

  AccountConfig unbound = udp_account(false);
  unbound.keepalive = Duration::from_secs(30);
  // Transport 3 is not the one SetUp bound, so the account names a transport that does not exist
  // yet.
  unbound.transport = 3;
  const AccountId later = a.add_account(std::move(unbound));
  a.drive(kStart);
  EXPECT_FALSE(AgentInternals::keepalives(a).intervals().contains(later)) << "its transport is not bound yet";
  ASSERT_TRUE(a.receive(in::Bound{sa("192.0.2.10:5070"), std::nullopt, 3, core::Transport::Udp}, kStart));
  // No drive follows the bind: receiving it is already enough to schedule the keep-alive, and
  // receiving the failure below is enough to drop it.
  EXPECT_TRUE(AgentInternals::keepalives(a).intervals().contains(later));
  (void)a.receive(in::Failed{3, core::TransportFailureReason::Refused}, kStart);
  EXPECT_FALSE(AgentInternals::keepalives(a).intervals().contains(later));
}

TEST_F(KeepaliveTest, SuspensionStopsKeepalivesAndTheyComeBack) {
  // An account that never registers, so its keep-alive depends on its interval and the suspension
  // alone.
  AccountConfig config = udp_account(false);
  config.keepalive = Duration::from_secs(30);
  a.add_account(std::move(config));
  reschedule_keepalives(a, kStart);
  // Without this check the empty set after suspending would prove nothing.
  EXPECT_FALSE(AgentInternals::keepalives(a).intervals().empty());
  (void)a.lifecycle_commands().suspending(kStart);
  EXPECT_TRUE(AgentInternals::keepalives(a).intervals().empty());
  a.lifecycle_commands().resumed(kStart);
  // Resuming schedules the keep-alives again by itself; the test does not ask for a reschedule.
  EXPECT_FALSE(AgentInternals::keepalives(a).intervals().empty());
}

TEST_F(KeepaliveTest, NoStreamPingLeavesWhileSuspended) {
  // A TCP connection one account keeps alive, and a TLS one only the
  // endpoint's own interval would.
  const SocketAddress tcp_server = sa("198.51.100.20:5062");
  const SocketAddress tls_server = sa("198.51.100.21:5061");
  ASSERT_TRUE(a.receive(in::Bound{sa("192.0.2.10:5062"), tcp_server, 7, core::Transport::Tcp}, kStart));
  ASSERT_TRUE(a.receive(in::Bound{sa("192.0.2.10:5061"), tls_server, 8, core::Transport::Tls}, kStart));
  AccountConfig c(*core::Uri::parse("sip:alice@example.com"), *core::Uri::parse("sip:alice@192.0.2.10:5062"));
  c.destination = tcp_server;
  c.transport = 7;
  c.keepalive = Duration::from_secs(30);
  a.add_account(std::move(c));
  reschedule_keepalives(a, kStart);
  while (a.poll_transmit()) {
  }
  // The connections that got CR LF CR LF, ticking every second.
  auto pinged = [&](Instant from, Duration length) {
    // Connections are told apart by their far address: tcp_server stands for transport 7,
    // tls_server for transport 8.
    std::set<SocketAddress> to;
    for (Instant now = from; !(from + length < now); now = now + Duration::from_secs(1)) {
      a.handle_timeout(now);
      while (auto m = a.poll_transmit())
        if (*m->bytes == Bytes{'\r', '\n', '\r', '\n'}) to.insert(m->destination);
    }
    return to;
  };
  (void)a.lifecycle_commands().suspending(kStart + Duration::from_secs(1));
  // The silence is watched for four times the account's 30 s, from the instant of suspension.
  EXPECT_TRUE(pinged(kStart + Duration::from_secs(1), Duration::from_secs(120)).empty());
  // The silent stretch ended with the tick at 121 s, so resuming at 122 s keeps time moving
  // forward.
  const Instant back = kStart + Duration::from_secs(122);
  a.lifecycle_commands().resumed(back);
  // Checks the connection that no account keeps alive: the endpoint's own pings must come back
  // too, within 31 s.
  EXPECT_TRUE(pinged(back, Duration::from_secs(31)).contains(tls_server));
}

TEST_F(KeepaliveTest, TheRegistrarKeepaliveIsBetweenOneAndOneHundredTwentySeconds) {
  // Both limits are themselves allowed, and the interval need not be a whole number of seconds.
  for (uint64_t ms : {1000u, 1500u, 120000u})
    EXPECT_TRUE(a.keepalive_commands().set_registrar_keepalive(Duration::from_millis(ms), kStart)) << ms;
  // Passing nullopt is accepted and clears the 120 000 ms set just before.
  EXPECT_TRUE(a.keepalive_commands().set_registrar_keepalive(std::nullopt, kStart));
  // The values just outside the limits show that the comparison is made in milliseconds: cut down
  // to whole seconds, 120 001 and 120 500 would both become 120 and pass.
  for (uint64_t ms : {999u, 500u, 120001u, 120500u}) {
    auto refused = a.keepalive_commands().set_registrar_keepalive(Duration::from_millis(ms), kStart);
    ASSERT_FALSE(refused) << ms;
    EXPECT_EQ(to_string(refused.error()),
              "a registrar keep-alive every " + fmt::format("{}", ms) + " ms is outside 1 000 to 120 000 ms");
  }
  // Still unset after the four refusals, so a refused value is not stored.
  EXPECT_FALSE(AgentInternals::keepalives(a).registrar_interval());
}

}  // namespace
}  // namespace tovrek::ua
