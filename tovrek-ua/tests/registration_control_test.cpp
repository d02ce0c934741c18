// The host's registration operations: register, unregister, retarget,
// refresh now, and the time-to-ready and push readings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registrar_fixture.hpp"
#include "testing/agent_internals.hpp"
#include "tovrek-ua/registration/records.hpp"
#include "tovrek-ua/registration/registration_commands.hpp"

namespace tovrek::ua {
namespace {

using namespace testing;

// Runs the host's registration operations against a registrar played by the test, and checks the
// REGISTERs, state codes and events that follow. The usual path is registered() to set up a live
// binding, then an operation, then registers() to drain what was sent, then answer() to feed a
// reply back. A reply copies its fields from `last`, so the sent REGISTER must be collected before
// it is answered. These constants are the numbers registration_state() returns.
constexpr uint8_t kIdle = 0, kRegistered = 2, kRefreshing = 3, kUnregistered = 6, kFailed = 7, kNotRegistering = 9;

// Adds a second server address to the registrar fixture, so a test can tell from a REGISTER's
// destination whether a retarget took effect.
struct ControlTest : RegistrarTest {
  const SocketAddress moved = sa("192.0.2.77:5070");

  // Registered for an hour at kStart.
  void registered() {
    // Each call adds another account and points id at it. A failed ASSERT in this helper leaves
    // only the helper, so the calling test would go on with a half-built state.
    add(account());
    ASSERT_TRUE(a.registration_commands().register_account(id, kStart));
    ASSERT_TRUE(take_register());
    // An hour's grant puts the automatic refresh at 3060 seconds (85 percent), far beyond the few
    // seconds the tests below let pass. A REGISTER they see therefore comes from the operation
    // under test.
    answer(200, "OK", "Contact: <sip:alice@192.0.2.1:5060>;expires=3600\r\n");
    ASSERT_EQ(a.registration_commands().registration_state(id), kRegistered);
    (void)events();
  }
  // The REGISTERs sent since the last look, with where each went.
  std::vector<std::pair<std::string, SocketAddress>> registers() {
    std::vector<std::pair<std::string, SocketAddress>> out;
    // Empties the whole transmit queue and drops whatever is not a REGISTER, so a second call
    // without a new send returns nothing.
    while (auto m = a.poll_transmit()) {
      std::string text(as_text(ByteSpan(*m->bytes)));
      if (text.starts_with("REGISTER ")) out.emplace_back(std::move(text), m->destination);
    }
    // Keeps the newest REGISTER for answer(); when nothing was sent, `last` still holds the
    // earlier one.
    if (!out.empty()) last = out.back().first;
    return out;
  }
};

// The registrar is checked before anything is changed: after the refused retarget the destination
// is still far. An unknown id is told apart by its own error, NoSuchAccount.
TEST_F(ControlTest, EveryOperationRefusesAnAccountWithoutARegistrar) {
  AccountConfig c = account();
  c.registrar.reset();
  add(std::move(c));
  EXPECT_TRUE(a.registration_commands().register_account(id, kStart).error().get<error::NoRegistrar>());
  EXPECT_TRUE(a.registration_commands().unregister(id, kStart).error().get<error::NoRegistrar>());
  EXPECT_TRUE(a.registration_commands().refresh_binding(id, kStart).error().get<error::NoRegistrar>());
  EXPECT_TRUE(a.registration_commands().retarget(id, moved, kStart).error().get<error::NoRegistrar>());
  EXPECT_EQ(a.account(id)->destination, far);
  EXPECT_TRUE(registers().empty());
  EXPECT_EQ(a.registration_commands().registration_state(id), kNotRegistering);
  EXPECT_FALSE(a.registration_commands().time_to_ready(id));
  EXPECT_FALSE(a.registration_commands().push_echo(id));
  EXPECT_TRUE(a.registration_commands().register_account(id + 1, kStart).error().get<error::NoSuchAccount>());
}

// Registering again is treated as a refresh of the binding, not as a new registration, so it takes
// CSeq 2 and raises Refreshing.
TEST_F(ControlTest, RegisteringARegisteredAccountRefreshesOnTheSameCallId) {
  registered();
  const std::string first = last;
  ASSERT_TRUE(a.registration_commands().register_account(id, kStart + Duration::from_secs(5)));
  auto sent = registers();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(field(sent[0].first, "Call-ID"), field(first, "Call-ID"));
  EXPECT_EQ(field(sent[0].first, "CSeq"), "2 REGISTER");
  EXPECT_EQ(a.registration_commands().registration_state(id), kRefreshing);
  EXPECT_EQ(events_of<event::Refreshing>().size(), 1u);
}

// State and event part ways here: registration_state() changes when the request is sent, while
// Unregistered waits for the 200.
TEST_F(ControlTest, UnregisteringAsksForExpiryZeroAndIsUnregisteredAtOnce) {
  registered();
  ASSERT_TRUE(a.registration_commands().unregister(id, kStart + Duration::from_secs(5)));
  auto sent = registers();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(field(sent[0].first, "Expires"), "0");
  EXPECT_EQ(a.registration_commands().registration_state(id), kUnregistered);
  // The host hears of it only once the registrar has taken the binding off.
  EXPECT_TRUE(events_of<event::Unregistered>().empty());
  answer(200, "OK", {}, kStart + Duration::from_secs(6));
  EXPECT_EQ(events_of<event::Unregistered>().size(), 1u);
}

// Retargeting stores the new address in each case, but sends only when a registration is live and
// the address really changes. A failed or idle account stays quiet until it is told to register.
TEST_F(ControlTest, RetargetMovesOnlyWhatIsPending) {
  struct Case {
    std::string_view name;
    uint8_t state;
    bool registered;
    bool to_same;
    bool sends;
  };
  const std::vector<Case> cases = {
      {"registered, the address in use", kRegistered, true, true, false},
      {"registered, refresh scheduled", kRegistered, true, false, true},
      {"failed, nothing pending", kFailed, false, false, false},
      {"idle, nothing pending", kIdle, false, false, false},
  };
  for (const Case& c : cases) {
    // GoogleTest runs SetUp() once for a test, so each case after the first replaces the agent and
    // calls it by hand. Without that, accounts and queued messages of one case would reach the
    // next.
    Agent fresh = agent();
    a = std::move(fresh);
    SetUp();
    if (c.registered) {
      registered();
    } else {
      add(account());
      // Writes the state straight into the record, which reaches kFailed without playing a refusal
      // through.
      AgentInternals::registrations(a).table().at(id).state = c.state;
    }
    const SocketAddress to = c.to_same ? far : moved;
    ASSERT_TRUE(a.registration_commands().retarget(id, to, kStart + Duration::from_secs(5))) << c.name;
    EXPECT_EQ(a.account(id)->destination, to) << c.name;
    auto sent = registers();
    ASSERT_EQ(sent.size(), c.sends ? 1u : 0u) << c.name;
    if (c.sends) {
      EXPECT_EQ(sent[0].second, moved) << c.name;
    }
    if (!c.registered) {
      // The next REGISTER of any kind goes to the new address.
      ASSERT_TRUE(a.registration_commands().register_account(id, kStart + Duration::from_secs(6))) << c.name;
      sent = registers();
      ASSERT_EQ(sent.size(), 1u) << c.name;
      EXPECT_EQ(sent[0].second, moved) << c.name;
    }
  }
}

// The removal is still unanswered when the server moves. It must be sent again with Expires 0,
// because an ordinary REGISTER to the new address would bring back the binding the host asked to
// remove.
TEST_F(ControlTest, RetargetKeepsAPendingUnregistrationOne) {
  registered();
  ASSERT_TRUE(a.registration_commands().unregister(id, kStart + Duration::from_secs(5)));
  ASSERT_EQ(registers().size(), 1u);
  ASSERT_TRUE(a.registration_commands().retarget(id, moved, kStart + Duration::from_secs(6)));
  auto sent = registers();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].second, moved);
  EXPECT_EQ(field(sent[0].first, "Expires"), "0");
  EXPECT_EQ(a.registration_commands().registration_state(id), kUnregistered);
}

// Both refusals to send still return success, so a host can call refresh_binding() at any moment
// without handling an error. Only register_account() gets an account out of the failed state.
TEST_F(ControlTest, RefreshSendsNothingWhileARegisterIsOutOrAfterTheRegistrationStopped) {
  add(account());
  ASSERT_TRUE(a.registration_commands().register_account(id, kStart));
  ASSERT_EQ(registers().size(), 1u);
  ASSERT_TRUE(a.registration_commands().refresh_binding(id, kStart));
  EXPECT_TRUE(registers().empty());

  answer(403, "Forbidden");
  ASSERT_EQ(a.registration_commands().registration_state(id), kFailed);
  ASSERT_TRUE(a.registration_commands().refresh_binding(id, kStart));
  EXPECT_TRUE(registers().empty());
  EXPECT_EQ(a.registration_commands().registration_state(id), kFailed);
  // Registering again restarts it.
  ASSERT_TRUE(a.registration_commands().register_account(id, kStart));
  EXPECT_EQ(registers().size(), 1u);
}

TEST_F(ControlTest, ARefreshStartsTheBackOffAgainFromItsShortestWait) {
  registered();
  // Pretends four failures came before. If the refresh did not clear the count, the 503 below
  // would be the fifth failure and wait 480 to 960 seconds.
  AgentInternals::registrations(a).table().at(id).failures = 4;
  a.handle_timeout(kStart + Duration::from_secs(10));  // the answered REGISTER's transaction ends
  ASSERT_TRUE(a.registration_commands().refresh_binding(id, kStart + Duration::from_secs(10)));
  auto sent = registers();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(field(sent[0].first, "CSeq"), "2 REGISTER");
  EXPECT_EQ(a.registration_commands().registration_state(id), kRefreshing);
  // Its failure waits 30 to 60 s, as a first failure does.
  answer(503, "Service Unavailable", {}, kStart + Duration::from_secs(10));
  auto failed = events_of<event::RegistrationFailed>();
  ASSERT_EQ(failed.size(), 1u);
  ASSERT_TRUE(failed[0].retry_in);
  EXPECT_GE(*failed[0].retry_in, Duration::from_secs(30));
  EXPECT_LE(*failed[0].retry_in, Duration::from_secs(60));
}

// A send error is not lost: refresh_pending remembers the refresh, and the transport's Bound input
// triggers it without another call from the host.
TEST_F(ControlTest, ARefreshThatCannotLeaveIsTriedAgainWhenItsTransportIsBound) {
  AccountConfig c = account();
  c.transport = 5;  // not bound yet
  add(std::move(c));
  // No REGISTER can leave while transport 5 is unbound, so the registered state is set by hand.
  AgentInternals::registrations(a).table().at(id).state = kRegistered;
  auto refused = a.registration_commands().refresh_binding(id, kStart);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().get<error::Send>()) << to_string(refused.error());
  EXPECT_TRUE(record().refresh_pending);
  EXPECT_TRUE(registers().empty());

  // The 5 here is the transport the account names; that match ties the new binding to the waiting
  // refresh.
  ASSERT_TRUE(a.receive(core::transport_input::Bound{sa("127.0.0.1:5062"), std::nullopt, 5, core::Transport::Udp},
                        kStart + Duration::from_secs(1)));
  auto sent = registers();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(record().refresh_pending);
  EXPECT_EQ(a.registration_commands().registration_state(id), kRefreshing);
}

// The reading is the time from cold_start() to the first 2xx after it, here 2500 ms. Renewals must
// not overwrite it, or it would measure the age of the agent instead of its start.
TEST_F(ControlTest, TimeToReadyRunsFromTheColdStartToTheFirstGrantedBinding) {
  add(account());
  EXPECT_FALSE(a.registration_commands().time_to_ready(id));
  a.registration_commands().cold_start(kStart);
  ASSERT_TRUE(a.registration_commands().register_account(id, kStart));
  ASSERT_TRUE(take_register());
  answer(200, "OK", "Contact: <sip:alice@192.0.2.1:5060>;expires=3600\r\n", kStart + Duration::from_millis(2500));
  EXPECT_EQ(a.registration_commands().time_to_ready(id), Duration::from_millis(2500));
  EXPECT_EQ(a.registration_commands().time_to_ready(id)->as_millis(), 2500u);

  // A later 2xx leaves it; a new cold start clears it until the next one.
  ASSERT_TRUE(a.registration_commands().register_account(id, kStart + Duration::from_secs(10)));
  ASSERT_TRUE(take_register());
  answer(200, "OK", "Contact: <sip:alice@192.0.2.1:5060>;expires=3600\r\n", kStart + Duration::from_secs(11));
  EXPECT_EQ(a.registration_commands().time_to_ready(id), Duration::from_millis(2500));
  // A new cold start empties the reading straight away, so the old 2500 ms cannot pass for the new
  // start's result.
  a.registration_commands().cold_start(kStart + Duration::from_secs(20));
  EXPECT_FALSE(a.registration_commands().time_to_ready(id));
  EXPECT_FALSE(a.registration_commands().time_to_ready(id + 1));
}

// A grant alone sets nothing, since there is no starting moment to measure from.
TEST_F(ControlTest, WithoutAColdStartTimeToReadyStaysNone) {
  registered();
  EXPECT_FALSE(a.registration_commands().time_to_ready(id));
}

TEST_F(ControlTest, PushEchoIsWhatTheLastGrantSaidAboutPush) {
  // Without push settings there is never one.
  registered();
  EXPECT_FALSE(a.registration_commands().push_echo(id));

  // The account added here has push settings and takes over id; the earlier one stays in the
  // agent.
  add(std::move(account()).set_push(PushConfig("apns", "tok-1")));
  ASSERT_TRUE(a.registration_commands().register_account(id, kStart));
  ASSERT_TRUE(take_register());
  answer(200, "OK",
         "Contact: <sip:alice@192.0.2.1:5060>;expires=3600\r\nFeature-Caps: *;+sip.pns=\"apns\";+sip.pnsreg=\"120\"\r\n");
  // The registrar's +sip.pns names the account's own provider, which sets accepted, and its
  // +sip.pnsreg of "120" becomes a lead of 120 seconds.
  auto echo = a.registration_commands().push_echo(id);
  ASSERT_TRUE(echo);
  EXPECT_TRUE(echo->accepted);
  EXPECT_EQ(echo->refresh_lead, Duration::from_secs(120));
  EXPECT_FALSE(a.registration_commands().push_echo(id + 1));
}

}  // namespace
}  // namespace tovrek::ua
