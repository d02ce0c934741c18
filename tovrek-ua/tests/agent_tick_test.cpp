// The tick, the deadline and the transmit order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pump_fixture.hpp"
#include "testing/agent_internals.hpp"
#include "tovrek-ua/announce/announce_usage.hpp"
#include "tovrek-ua/timers/session_refresh.hpp"
#include "tovrek-ua/timers/session_timer_step.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/keepalive/keepalive_usage.hpp"
#include "tovrek-ua/transfer/records.hpp"
#include "tovrek-ua/registration/records.hpp"
#include "tovrek-ua/websocket/websocket_usage.hpp"

namespace tovrek::ua {
namespace {

using namespace testing;
// The smallest step of the clock, used to stand just short of a deadline and show that nothing
// fires early.
constexpr Duration kNano = Duration::from_nanos(1);

// Empties the event queue, so a second call returns only what was raised since the first. The
// tests rely on this to tell "fired once" from "fired again".
std::vector<Event> tick_drain(Agent& a) {
  std::vector<Event> out;
  while (auto e = a.pop_event()) out.push_back(std::move(*e));
  return out;
}

// A tick with nothing armed must not create a deadline, or a host that sleeps until next_deadline
// would keep waking for no work.
TEST(Tick, AnIdleAgentHasNoDeadline) {
  Agent a = agent();
  EXPECT_EQ(a.next_deadline(), std::nullopt);
  a.handle_timeout(kStart);
  EXPECT_EQ(a.next_deadline(), std::nullopt);
  EXPECT_FALSE(a.poll_transmit());
}

TEST(Tick, ADeadlineEqualToNowFiresOnceAndOneNanosecondEarlierNot) {
  Agent a = agent();
  const Instant at = kStart + Duration::from_secs(32);
  // The record has to be in the table beside the timer, since firing both reports the lapse and
  // removes the record. The number 4 is picked by hand and comes back as the event's referral.
  AgentInternals::transfers(a).table().emplace(4, TransferRecord{});
  AgentInternals::transfers(a).set_referral_decision(4, at);
  EXPECT_EQ(a.next_deadline(), at);

  // The comparison with now is inclusive: at 32 s less one nanosecond nothing is due, at exactly
  // 32 s the referral lapses.
  a.handle_timeout(at - kNano);
  EXPECT_TRUE(tick_drain(a).empty());
  a.handle_timeout(at);
  std::vector<Event> es = tick_drain(a);
  ASSERT_EQ(es.size(), 1u);
  ASSERT_TRUE(es[0].get<event::ReferralLapsed>());
  EXPECT_EQ(es[0].get<event::ReferralLapsed>()->referral, 4u);
  EXPECT_EQ(es[0].get<event::ReferralLapsed>()->status, core::StatusCode(408));
  EXPECT_FALSE(AgentInternals::transfers(a).table().contains(4));
  // Ticking again at the same instant must find nothing left. A timer still armed here would give
  // a second event and leave a deadline in the past.
  a.handle_timeout(at);
  EXPECT_TRUE(tick_drain(a).empty());
  EXPECT_EQ(a.next_deadline(), std::nullopt);
}

TEST(Tick, TimersDueTogetherFireInStepOrderWhateverTheirInstants) {
  Agent a = agent();
  Announcement ann{2, 0, *core::Uri::parse("sip:bob@192.0.2.4"), kStart};
  AgentInternals::announcements(a).add(ann);
  EXPECT_EQ(a.next_deadline(), kStart + Duration::from_secs(20));
  AgentInternals::transfers(a).table().emplace(6, TransferRecord{});
  AgentInternals::transfers(a).set_referral_decision(6, kStart + Duration::from_secs(25));

  // Both timers are overdue at 30 s: the announcement since 20 s, the referral since 25 s. The
  // referral is still reported first, because the tick runs its kinds in a fixed order and does
  // not sort by due time.
  a.handle_timeout(kStart + Duration::from_secs(30));
  std::vector<Event> es = tick_drain(a);
  ASSERT_EQ(es.size(), 2u);
  EXPECT_TRUE(es[0].get<event::ReferralLapsed>());
  const auto* missing = es[1].get<event::AnnouncedCallMissing>();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->announcement.id, 2u);
  // The event gives the configured wait of 20 s, not the 30 s that had really passed when the late
  // tick came.
  EXPECT_EQ(missing->waited, Duration::from_secs(20));
  EXPECT_TRUE(AgentInternals::announcements(a).waiting().empty());
}

TEST(Tick, AnAnnouncementExpiresAtTheFirstTickTwentySecondsOn) {
  Agent a = agent();
  AgentInternals::announcements(a).add(Announcement{0, 0, *core::Uri::parse("sip:bob@192.0.2.4"), kStart});
  a.handle_timeout(kStart + Duration::from_secs(20) - kNano);
  EXPECT_TRUE(tick_drain(a).empty());
  a.handle_timeout(kStart + Duration::from_secs(20));
  EXPECT_EQ(tick_drain(a).size(), 1u);
}

TEST(Tick, AUdpAccountGetsADoubleCrlfAndItsNextWithinEightyToAHundredPercent) {
  Agent a = agent();
  AccountConfig acc = plain_account();
  acc.destination = sa("192.0.2.30:5060");
  acc.transport = 1;
  const Duration every = Duration::from_secs(25);
  // Its own interval on a bound UDP transport keeps the entry through the
  // reschedule every pump runs.
  acc.keepalive = every;
  a.accounts().emplace(3, acc);
  // The account names transport 1, and this input is what makes transport 1 a bound UDP one. The
  // protocol seen on the outgoing message below agrees with it.
  ASSERT_TRUE(a.receive(core::transport_input::Bound{sa("127.0.0.1:5060"), std::nullopt, 1, core::Transport::Udp},
                        kStart));
  AgentInternals::keepalives(a).schedule(3, kStart, every);
  // The delay may differ from round to round, so several rounds are run and each is held to a
  // range instead of one value.
  for (int round = 0; round < 5; ++round) {
    // Time is moved straight to the deadline the agent reports, as a host would do. The
    // dereference relies on the previous round having scheduled the next ping.
    Instant now = *a.next_deadline();
    a.handle_timeout(now);
    auto m = a.poll_transmit();
    ASSERT_TRUE(m);
    EXPECT_EQ(as_text(ByteSpan(*m->bytes)), "\r\n\r\n");
    EXPECT_EQ(m->destination, sa("192.0.2.30:5060"));
    EXPECT_EQ(m->transport, 1u);
    EXPECT_EQ(m->protocol, core::Transport::Udp);
    EXPECT_FALSE(m->source);
    // One ping per due time: a second poll has to come back empty before the next delay is
    // measured.
    EXPECT_FALSE(a.poll_transmit());
    // Measured from the tick that sent the ping. Eighty percent of 25 s is 20 s, hence the lower
    // bound.
    Duration next = *a.next_deadline() - now;
    EXPECT_GE(next, Duration::from_secs(20));
    EXPECT_LE(next, every);
  }
  // A removed account's schedule goes at its next due time.
  a.accounts().erase(3);
  // Erasing the account leaves its schedule in place, so there is still a deadline to read. The
  // tick at that time finds no account, sends nothing and does not schedule again.
  a.handle_timeout(*a.next_deadline());
  EXPECT_FALSE(a.poll_transmit());
  EXPECT_EQ(a.next_deadline(), std::nullopt);
}

// The three messages are queued in the reverse of the order they must leave in: keep-alive, SIP
// answer, pong. Polling therefore has to choose by kind of message and not by age, with the
// keep-alive last.
TEST_F(PumpTest, APongThenTheSipMessageThenTheKeepaliveLeave) {
  AccountConfig acc = plain_account();
  acc.destination = sa("192.0.2.30:5060");
  acc.transport = 1;
  a.accounts().emplace(3, acc);
  AgentInternals::keepalives(a).schedule(3, kStart, Duration::from_secs(25));
  a.handle_timeout(kStart);  // the keep-alive is queued first
  datagram(request("OPTIONS", "sip:agent@127.0.0.1", "order-1"));
  const auto pong = std::make_shared<const Bytes>(Bytes{0x8a, 0x80, 1, 2, 3, 4});
  // The frame is put straight into the WebSocket queue, so no WebSocket connection has to be
  // played just to test the order.
  AgentInternals::websocket(a).state().frames.push(
      core::OutboundMessage{far, std::nullopt, pong, 1, core::Transport::Ws});
  std::vector<std::string> out = sent();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], as_text(ByteSpan(*pong)));
  EXPECT_TRUE(out[1].starts_with("SIP/2.0 200 OK\r\n"));
  EXPECT_EQ(out[2], "\r\n\r\n");
}

TEST_F(PumpTest, ARegistrationTimerFiresOnceAndIsDisarmed) {
  AccountConfig acc = plain_account();
  acc.registrar = *core::Uri::parse("sip:example.com");
  acc.destination = sa("127.0.0.1:5070");
  acc.transport = 1;
  AccountId id = a.add_account(acc);
  // The timer is set by hand to a time the test knows, which makes the deadline below exactly
  // three seconds on.
  set_registration_timer(a, id, kStart + Duration::from_secs(3));
  EXPECT_EQ(a.next_deadline(), kStart + Duration::from_secs(3));
  a.handle_timeout(kStart + Duration::from_secs(3));
  // The timer is checked in two places, under the account here and in the timer index at the end.
  // One left in the index alone would still wake the agent at a time already past, while the
  // REGISTER is in flight.
  EXPECT_FALSE(AgentInternals::registrations(a).next_at(id));
  EXPECT_EQ(sent().size(), 1u);  // the REGISTER it was due for
  EXPECT_TRUE(AgentInternals::registrations(a).table().at(id).in_flight);
  EXPECT_FALSE(AgentInternals::registrations(a).timers().earliest());
}

TEST(Tick, ATimerMovedOrGoneSinceItWasArmedFiresNothing) {
  Agent a = agent();
  AgentInternals::registrations(a).table().emplace(1, RegistrationRecord{});
  set_registration_timer(a, 1, kStart);
  // Only the record is erased, and the index still holds a timer due at kStart. The tick must cope
  // with an entry that has no record and discard it; otherwise the deadline would stay in the
  // past.
  AgentInternals::registrations(a).table().erase(1);  // the usage dropped the record
  a.handle_timeout(kStart);
  EXPECT_EQ(a.next_deadline(), std::nullopt);
}

// --- Session timers ----------------------------------------------------------

struct Recorded : SessionTimerActions {
  // One list for all three actions, so the tests can compare their order across calls as well as
  // their number.
  std::vector<std::string> log;
  // Lets a test change the tables from inside an action, while fire_session_timers is still at
  // work on them.
  std::function<void(CallHandle)> on_refresh;
  void refresh(CallHandle call, Instant) override {
    log.push_back("refresh " + std::to_string(call));
    // The hook is optional, and calling an empty std::function throws.
    if (on_refresh) on_refresh(call);
  }
  // Logs the dialog's index, not the call's handle. The tests number dialogs in tens, so "bye 20"
  // is the dialog of call 2 and cannot be mistaken for a call.
  void bye(core::DialogHandle dialog, Instant) override { log.push_back("bye " + std::to_string(dialog.index)); }
  void expired(CallHandle call, Instant) override { log.push_back("expired " + std::to_string(call)); }
};

// Drives fire_session_timers directly on its own table and index, with no agent, so that its
// actions can be logged instead of carried out.
struct SessionTimers : ::testing::Test {
  Table<CallHandle, CallRecord> calls;
  TimerIndex<CallHandle> index;
  Recorded actions;

  // A live session timer is held in two places, the call's record and the index. Firing needs
  // both, so both are filled here; tests then take one away to see the timer ignored.
  void add(CallHandle id, Refresher refresher, Instant due, std::optional<uint32_t> dialog) {
    CallRecord c;
    c.refresh.session_timer = SessionTimer{Duration::from_secs(90), std::nullopt, refresher, false};
    if (dialog) c.signalling.dialog = core::DialogHandle{*dialog, 1};
    calls.emplace(id, c);
    index.arm(id, due);
  }
};

TEST_F(SessionTimers, TheFarEndsSilenceEndsTheCallWithAByeAndThisEndRefreshes) {
  add(1, Refresher::ThisEnd, kStart, 10);
  add(2, Refresher::OtherEnd, kStart + kNano, 20);
  add(3, Refresher::OtherEnd, kStart + kNano * 2, std::nullopt);  // no dialog yet: nothing to BYE
  add(4, Refresher::OtherEnd, kStart + Duration::from_secs(1), 40);
  // The tick stands at 2 ns, so calls 1 to 3 are due and call 4, at one second, is not. Call 2
  // waited on the other end and has a dialog: it gets a BYE and then expires. Call 3 expires
  // without a BYE.
  fire_session_timers(calls, index, kStart + kNano * 2, actions);
  EXPECT_EQ(actions.log, (std::vector<std::string>{"refresh 1", "bye 20", "expired 2", "expired 3"}));
  // The expired call's record loses its timer, so nothing later can take it for a call that is
  // still being refreshed.
  EXPECT_FALSE(calls.at(2).refresh.session_timer);
  EXPECT_EQ(index.earliest(), kStart);  // call 1 stays armed until its refresh re-arms it
}

TEST_F(SessionTimers, ATimerAnEarlierActionRemovedOrMovedFiresNothing) {
  add(1, Refresher::ThisEnd, kStart, 10);
  add(2, Refresher::OtherEnd, kStart + kNano, 20);
  add(3, Refresher::OtherEnd, kStart + kNano * 2, 30);
  actions.on_refresh = [&](CallHandle) {
    calls.at(2).refresh.session_timer.reset();       // the call dropped its timer
    index.arm(3, kStart + Duration::from_secs(60));  // and moved this one later
  };
  // All three timers are due when the tick starts, but the refresh of call 1 alters the other two.
  // Each must be looked up again right before it fires; a list of due calls made beforehand would
  // wrongly end calls 2 and 3.
  fire_session_timers(calls, index, kStart + Duration::from_secs(1), actions);
  EXPECT_EQ(actions.log, std::vector<std::string>{"refresh 1"});
  // The entry whose record no longer has a timer is dropped from the index, while the moved one
  // keeps its new time.
  EXPECT_EQ(index.at(2), std::nullopt);
  EXPECT_EQ(index.at(3), kStart + Duration::from_secs(60));
}

TEST(Tick, AnExpiredSessionTimerLeavesTheAgentsDeadline) {
  Agent a = agent();
  AgentInternals::calls(a).tables().calls.emplace(8, CallRecord{});
  // The same expiry, now through a whole agent. The timer is due at once and the other end was to
  // refresh, so the tick ends the call and does not send a refresh.
  AgentInternals::calls(a).session_refresh().set_session_timer(
      8, SessionTimer{Duration::from_secs(90), std::nullopt, Refresher::OtherEnd, false}, kStart);
  EXPECT_EQ(a.next_deadline(), kStart);
  a.handle_timeout(kStart);
  // The call ends with it.
  EXPECT_FALSE(AgentInternals::calls(a).tables().calls.contains(8));
  std::optional<Event> ended = a.pop_event();
  ASSERT_TRUE(ended && ended->get<event::CallEnded>());
  EXPECT_EQ(ended->get<event::CallEnded>()->reason, CallEndReason::Expired);
  // Removing the call must take its index entry along, or the agent would report a deadline for a
  // call that is gone.
  EXPECT_EQ(a.next_deadline(), std::nullopt);
}

}  // namespace
}  // namespace tovrek::ua
