// Suspension, resumption and network changes: what the agent distrusts,
// the ladders it climbs on a virtual clock, how a rebind or a REGISTER
// success ends them, and which calls are asked to move their address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "locate_fixture.hpp"
#include "registrar_fixture.hpp"
#include "testing/agent_internals.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/lifecycle/lifecycle_usage.hpp"
#include "tovrek-ua/lifecycle/lifecycle_commands.hpp"
#include "tovrek-ua/registration/records.hpp"

namespace tovrek::ua {
namespace {

using namespace testing;

// Upper bound for the delay a rung may report. The lower bound used below is half of it, 16 s, the
// same range that the RecoveryDelay test checks directly.
constexpr Duration kDefaultInterval = Duration::from_secs(32);  // 64 x the default T1

// The table keeps the state as a plain uint8_t, so tests cast it back to compare with enumerators.
// Writes to it need the opposite cast.
RegistrationState state_of(const Agent& a, AccountId id) {
  return static_cast<RegistrationState>(AgentInternals::registrations(a).table().at(id).state);
}

// Adds accounts whose state is forced, and a way to run a whole ladder. The ids are kept in the
// order of adding, so ids[n] belongs to the nth state passed in.
struct LifecycleTest : RegistrarTest {
  std::vector<AccountId> ids;

  // Accounts registering at the scripted far end, one per state.
  void add_in_states(std::initializer_list<RegistrationState> states) {
    for (RegistrationState s : states) {
      AccountId added = a.add_account(account());
      // Written straight into the record, so no REGISTER exchange is needed to reach the state.
      // Only the state byte changes; whatever a real exchange would also have recorded stays as
      // add_account left it.
      AgentInternals::registrations(a).table().at(added).state = static_cast<uint8_t>(s);
      ids.push_back(added);
    }
  }
  // Runs every rung as its deadline comes; the events of the whole climb.
  std::vector<Event> climb(Instant from) {
    // Rungs with a zero delay may already have run inside the call that raised the signal. Their
    // events are queued by now, so the climb must begin with them or the first rungs would be
    // lost.
    std::vector<Event> out = events();
    Instant now = from;
    // The deadline is read afresh on each pass because handling one rung arms the next. Time jumps
    // straight to it, so nothing really waits. The loop ends only when no rung is armed, so a
    // ladder that never gave up would hang the test.
    while (std::optional<Instant> at = AgentInternals::lifecycle(a).next_rung_at()) {
      now = *at;
      a.handle_timeout(now);
      for (Event& e : events()) out.push_back(std::move(e));
    }
    return out;
  }
};

// Rungs with their reported delays, in order.
std::vector<std::pair<RecoveryRung, Duration>> rungs_of(const std::vector<Event>& events) {
  // Lifecycle events without a rung, such as the return to Running, are dropped. A rung that
  // reported no delay appears as 999 s, which matches no expected value, so it cannot be mistaken
  // for a delay of zero.
  std::vector<std::pair<RecoveryRung, Duration>> out;
  for (const event::Lifecycle& l : all_of<event::Lifecycle>(events))
    if (l.rung) out.emplace_back(*l.rung, l.next_in.value_or(Duration::from_secs(999)));
  return out;
}

// Registered and Retrying count as live here and become unverified; Idle and NotRegistering have
// no binding to distrust and keep their state. Hence two of the four accounts are counted, and
// their events come in the order the accounts were added.
TEST_F(LifecycleTest, SuspendingDistrustsLiveBindingsOnlyAndSendsNothing) {
  add_in_states({RegistrationState::Registered, RegistrationState::Retrying, RegistrationState::Idle,
                 RegistrationState::NotRegistering});
  CallRecord call;
  call.state = CallState::Confirmed;
  auto ctx = a.context();
  (void)AgentInternals::calls(a).insert_call(ctx, std::move(call));
  (void)events();

  SuspendCounts counts = a.lifecycle_commands().suspending(kStart);
  EXPECT_EQ(counts.unverified, 2u);
  EXPECT_EQ(counts.calls, 1u);
  std::vector<Event> es = events();
  std::vector<AccountId> unverified;
  for (const event::Unverified& u : all_of<event::Unverified>(es)) unverified.push_back(u.account);
  EXPECT_EQ(unverified, (std::vector<AccountId>{ids[0], ids[1]}));
  std::vector<event::Lifecycle> lifecycle = all_of<event::Lifecycle>(es);
  ASSERT_EQ(lifecycle.size(), 1u);
  EXPECT_EQ(lifecycle[0].state, LifecycleState::Suspending);
  EXPECT_EQ(lifecycle[0].rung, RecoveryRung::Distrust);
  // Suspending reports the Distrust rung but no delay, since no further rung is scheduled until
  // something else, such as resuming, starts a ladder.
  EXPECT_FALSE(lifecycle[0].next_in);
  EXPECT_EQ(state_of(a, ids[2]), RegistrationState::Idle);
  EXPECT_EQ(state_of(a, ids[3]), RegistrationState::NotRegistering);
  EXPECT_EQ(AgentInternals::calls(a).tables().calls.size(), 1u) << "calls are left alone";
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(a.next_deadline() && AgentInternals::lifecycle(a).next_rung_at());

  // Already unverified: not counted twice.
  EXPECT_EQ(a.lifecycle_commands().suspending(kStart).unverified, 0u);
  EXPECT_TRUE(all_of<event::Unverified>(events()).empty());
}

TEST_F(LifecycleTest, DistrustLeavesARemovalAndItsRegisterAlone) {
  add(account());
  start(true);
  ASSERT_TRUE(record().in_flight);
  // The transaction id is taken before suspending and compared afterwards. An equal id shows that
  // the REGISTER was neither dropped nor replaced, so the 200 below still completes the removal.
  const core::TransactionId removal = *record().in_flight;
  (void)a.lifecycle_commands().suspending(kStart);
  ASSERT_TRUE(record().in_flight);
  EXPECT_EQ(*record().in_flight, removal);
  answer(200, "OK");
  EXPECT_EQ(all_of<event::Unregistered>(events()).size(), 1u) << "the host learns the removal ended";
}

TEST_F(LifecycleTest, ResumingReregistersAndTheRegistrarsSuccessEndsTheLadder) {
  add(account());
  start();
  answer(200, "OK", "Contact: <sip:alice@192.0.2.1:5060>;expires=3600\r\n");
  (void)a.lifecycle_commands().suspending(kStart);
  (void)events();

  // Resuming runs two rungs within this one call: Distrust with a zero delay, then Reregister,
  // which sends a REGISTER and waits. The Registering event therefore lies between the two
  // Lifecycle events.
  a.lifecycle_commands().resumed(kStart);
  std::vector<Event> es = events();
  ASSERT_GE(es.size(), 3u);
  const auto* first = es[0].get<event::Lifecycle>();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->state, LifecycleState::Recovering);
  EXPECT_EQ(first->rung, RecoveryRung::Distrust);
  EXPECT_EQ(first->next_in, Duration::zero());
  EXPECT_TRUE(es[1].get<event::Registering>());
  const auto* second = es.back().get<event::Lifecycle>();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->rung, RecoveryRung::Reregister);
  ASSERT_TRUE(second->next_in);
  EXPECT_GE(*second->next_in, Duration::from_secs(16));
  EXPECT_LE(*second->next_in, kDefaultInterval);
  // The delay told to the host and the armed deadline must be the same value. The delay is
  // randomised, so the test compares the two instead of expecting a fixed instant.
  EXPECT_EQ(AgentInternals::lifecycle(a).next_rung_at(), kStart + *second->next_in);

  ASSERT_TRUE(take_register());
  answer(200, "OK", "Contact: <sip:alice@192.0.2.1:5060>;expires=3600\r\n");
  es = events();
  // Registered is queued before the Lifecycle event that it causes, so a host sees the binding
  // first and the end of the recovery second. The Running event carries no rung, and the armed
  // deadline is gone.
  ASSERT_GE(es.size(), 2u);
  EXPECT_TRUE(es[es.size() - 2].get<event::Registered>());
  const auto* running = es.back().get<event::Lifecycle>();
  ASSERT_TRUE(running);
  EXPECT_EQ(running->state, LifecycleState::Running);
  EXPECT_FALSE(running->rung);
  EXPECT_FALSE(AgentInternals::lifecycle(a).next_rung_at());
}

TEST_F(LifecycleTest, AReregisterThatCannotSendLeavesARetryArmed) {
  AccountConfig c = account();
  c.transport = 99;  // the endpoint knows no such transport
  add(std::move(c));
  // Forced to Registered so that suspending has a binding to distrust; with the unknown transport
  // no real registration could have got there.
  AgentInternals::registrations(a).table().at(id).state = static_cast<uint8_t>(RegistrationState::Registered);
  (void)a.lifecycle_commands().suspending(kStart);
  (void)events();
  a.lifecycle_commands().resumed(kStart);
  // A failed send must not strand the account in Unverified. It needs its own retry time as well,
  // independent of the ladder, which moves on to other rungs.
  EXPECT_NE(state_of(a, id), RegistrationState::Unverified);
  EXPECT_TRUE(AgentInternals::registrations(a).next_at(id)) << "the registration tries again by itself";
  // Nothing went out, so the next rung followed at once.
  std::vector<std::pair<RecoveryRung, Duration>> rungs = rungs_of(events());
  ASSERT_GE(rungs.size(), 3u);
  // Index 0 is Distrust. Reregister reports zero because no answer can come to a REGISTER that was
  // never sent, so waiting 16 to 32 s would be wasted.
  EXPECT_EQ(rungs[1], std::pair(RecoveryRung::Reregister, Duration::zero()));
  EXPECT_EQ(rungs[2].first, RecoveryRung::WantTransport);
}

// One signal and the ladder it must produce. The raise member is a plain function pointer, so the
// lambdas below must stay without captures.
struct LadderCase {
  const char* name;
  void (*raise)(Agent&, Instant);
  std::vector<RecoveryRung> rungs;  // as reported, GiveUp not among them
  RecoveryFailure reason;
};

// Baseline path: interface, link number, address and whether names resolve. Cases copy it and
// alter a single field, so the signal that results can be put down to that field.
const LinkState kWifi{"en0", 1, IpAddress::v4({192, 0, 2, 10}), true};

class LadderTest : public LifecycleTest, public ::testing::WithParamInterface<LadderCase> {};

// The account is added but never started, and nobody answers the rungs that ask for a transport or
// an address. Each ladder therefore climbs to its end and must give up exactly once.
TEST_P(LadderTest, EachRungRunsWithinTheIntervalAndTheLadderGivesUpWithItsReason) {
  using enum RecoveryRung;
  // A server named by a domain name, so that the address rungs ask.
  AccountConfig c = account();
  c = std::move(c).set_server_uri(*core::Uri::parse("sip:proxy.example.com"));
  c.destination = far;
  add(std::move(c));
  (void)events();
  GetParam().raise(a, kStart);
  std::vector<Event> es = climb(kStart);

  std::vector<RecoveryRung> rungs;
  for (auto [rung, delay] : rungs_of(es)) {
    rungs.push_back(rung);
    // Distrust and Reregister have nothing to wait for with an account that was never registered.
    // The two asking rungs give the host time to respond, so their delay must lie between 16 s and
    // 32 s.
    const bool at_once = rung == Distrust || rung == Reregister;  // nothing to re-send here
    if (at_once) {
      EXPECT_EQ(delay, Duration::zero()) << static_cast<int>(rung);
    } else {
      EXPECT_GE(delay, Duration::from_secs(16)) << static_cast<int>(rung);
      EXPECT_LE(delay, kDefaultInterval) << static_cast<int>(rung);
    }
  }
  EXPECT_EQ(rungs, GetParam().rungs);
  std::vector<event::RecoveryGaveUp> gave_up = all_of<event::RecoveryGaveUp>(es);
  ASSERT_EQ(gave_up.size(), 1u);
  // Every ladder in the table ends with Reregister, so that is the rung reported whatever the
  // signal was.
  EXPECT_EQ(gave_up[0].rung, Reregister);
  EXPECT_EQ(gave_up[0].reason, GetParam().reason);
  EXPECT_EQ(AgentInternals::lifecycle(a).state(), LifecycleState::GaveUp);
  EXPECT_FALSE(AgentInternals::lifecycle(a).next_rung_at());
}

using enum RecoveryRung;
// The reason follows from what was asked for and not supplied. Resumed asks for a transport and
// ends with NoTransport; ResolutionLost asks for addresses and ends with Unresolved.
// AddressChanged asks for both and reports NoTransport. PathRestored asks for nothing, so only
// Unreachable is left.
INSTANTIATE_TEST_SUITE_P(
    Ladders, LadderTest,
    ::testing::Values(LadderCase{"Resumed",
                                 [](Agent& a, Instant now) { a.lifecycle_commands().resumed(now); },
                                 {Distrust, Reregister, WantTransport, Reregister},
                                 RecoveryFailure::NoTransport},
                      LadderCase{"ResolutionLost",
                                 [](Agent& a, Instant now) { a.lifecycle_commands().name_resolution_lost(now); },
                                 {Distrust, WantAddress, Reregister, WantAddress, Reregister},
                                 RecoveryFailure::Unresolved},
                      LadderCase{"AddressChanged",
                                 [](Agent& a, Instant now) {
                                   // Same interface and link, with the last octet going from 10 to
                                   // 11: the address alone is enough to raise this ladder.
                                   LinkState moved = kWifi;
                                   moved.address = IpAddress::v4({192, 0, 2, 11});
                                   (void)a.lifecycle_commands().network_changed(kWifi, moved, now);
                                 },
                                 {Distrust, WantTransport, Reregister, WantAddress, Reregister},
                                 RecoveryFailure::NoTransport},
                      LadderCase{"PathRestored",
                                 [](Agent& a, Instant now) {
                                   // Only the link number changes, from 1 to 2. The address still
                                   // holds, so this ladder asks for neither a transport nor an
                                   // address and both its Reregister rungs follow without delay.
                                   LinkState cellular = kWifi;
                                   cellular.link = 2;
                                   (void)a.lifecycle_commands().network_changed(kWifi, cellular, now);
                                 },
                                 {Distrust, Reregister, Reregister},
                                 RecoveryFailure::Unreachable}),
    [](const auto& info) { return std::string(info.param.name); });

// With nothing registered, resuming passes Distrust and Reregister at once and stops at
// WantTransport. The rebind answers that rung without waiting for its deadline, and the last
// Reregister then ends the ladder inside the same call.
TEST_F(LifecycleTest, ARebindAnswersTheTransportRungAtOnceAndTheGiveUpNamesNoWant) {
  add(account());
  a.lifecycle_commands().resumed(kStart);
  std::vector<std::pair<RecoveryRung, Duration>> rungs = rungs_of(events());
  ASSERT_EQ(rungs.back().first, RecoveryRung::WantTransport);
  ASSERT_TRUE(AgentInternals::lifecycle(a).next_rung_at());

  ASSERT_TRUE(a.rebind_account(id, 1, far, *core::Uri::parse("sip:alice@192.0.2.1:5062"), kStart));
  EXPECT_EQ(a.account(id)->contact.text(), "sip:alice@192.0.2.1:5062");
  std::vector<Event> es = events();
  ASSERT_EQ(all_of<event::RecoveryGaveUp>(es).size(), 1u) << "the second Reregister had nothing to send";
  // The same ladder left unanswered gives NoTransport in the Resumed case above. Here the
  // transport was supplied, so it must not be blamed.
  EXPECT_EQ(all_of<event::RecoveryGaveUp>(es)[0].reason, RecoveryFailure::Unreachable);

  // Without a ladder a rebind only rebinds.
  ASSERT_TRUE(a.rebind_account(id, 1, far, *core::Uri::parse("sip:alice@192.0.2.1:5064"), kStart));
  EXPECT_TRUE(events().empty());
  // No account has the id after the only one added, so the rebind is refused with a false result.
  EXPECT_FALSE(a.rebind_account(id + 1, 1, far, *core::Uri::parse("sip:x@192.0.2.1"), kStart));
}

TEST_F(LifecycleTest, ResolutionLostDistrustsOnlyRegistrarsNamedByDomain) {
  AccountConfig named = account();
  AccountConfig literal = account();
  // A numeric host needs no name lookup, so losing resolution says nothing about this binding and
  // it must stay Registered.
  literal.registrar = *core::Uri::parse("sip:192.0.2.9:5080");
  AccountId by_name = a.add_account(std::move(named));
  AccountId by_address = a.add_account(std::move(literal));
  for (AccountId each : {by_name, by_address})
    AgentInternals::registrations(a).table().at(each).state = static_cast<uint8_t>(RegistrationState::Registered);
  a.lifecycle_commands().name_resolution_lost(kStart);
  EXPECT_EQ(state_of(a, by_address), RegistrationState::Registered);
  // Only the departure from Registered is checked, because the ladder may already have taken the
  // account beyond Unverified within the same call.
  EXPECT_NE(state_of(a, by_name), RegistrationState::Registered);
  EXPECT_EQ(AgentInternals::lifecycle(a).state(), LifecycleState::ResolutionLost);
}

TEST_F(LifecycleTest, NetworkChangesRaiseTheirSignals) {
  struct Case {
    const char* name;
    LinkState from, to;
    LifecycleSignal signal;
  };
  LinkState unresolved = kWifi;
  unresolved.resolves = false;
  LinkState other_interface = kWifi;
  other_interface.interface = "en1";
  LinkState v6 = kWifi;
  v6.address = *IpAddress::parse("2001:db8::10");
  LinkState no_link = kWifi;
  no_link.link = 0;
  // Each row changes one field or none. A move from IPv4 to IPv6 counts as a changed address, as
  // does a new interface name with the same address, while link 0 means there is no link.
  const Case cases[] = {
      {"identical", kWifi, kWifi, LifecycleSignal::PathUnchanged},
      {"resolution back", unresolved, kWifi, LifecycleSignal::PathRestored},
      {"resolution gone", kWifi, unresolved, LifecycleSignal::ResolutionLost},
      {"interface", kWifi, other_interface, LifecycleSignal::AddressChanged},
      {"family", kWifi, v6, LifecycleSignal::AddressChanged},
      {"no link", kWifi, no_link, LifecycleSignal::InterfaceLost},
  };
  // One agent takes all rows in turn without a reset, so the returned signal must depend on the
  // two paths alone and not on the ladder a previous row left behind.
  for (const Case& c : cases)
    EXPECT_EQ(a.lifecycle_commands().network_changed(c.from, c.to, kStart), static_cast<uint8_t>(c.signal)) << c.name;
}

TEST_F(LifecycleTest, IdenticalPathsEndARecoveryButQueueNothingWhileRunning) {
  (void)a.lifecycle_commands().network_changed(kWifi, kWifi, kStart);
  EXPECT_TRUE(events().empty());

  // Losing the interface distrusts and then stops: without a path, no later rung is armed. The
  // zero is a delay actually reported, since a missing one would read as 999 s.
  a.lifecycle_commands().interface_lost(kStart);
  std::vector<std::pair<RecoveryRung, Duration>> rungs = rungs_of(events());
  ASSERT_EQ(rungs.size(), 1u);
  EXPECT_EQ(rungs[0], std::pair(RecoveryRung::Distrust, Duration::zero()));
  EXPECT_EQ(AgentInternals::lifecycle(a).state(), LifecycleState::InterfaceLost);
  EXPECT_FALSE(AgentInternals::lifecycle(a).next_rung_at());

  // Resuming starts a ladder even from InterfaceLost. An armed rung is needed here, or the
  // identical path below would have no recovery to end.
  a.lifecycle_commands().resumed(kStart);
  ASSERT_TRUE(AgentInternals::lifecycle(a).next_rung_at());
  (void)events();
  (void)a.lifecycle_commands().network_changed(kWifi, kWifi, kStart);
  std::vector<event::Lifecycle> lifecycle = all_of<event::Lifecycle>(events());
  ASSERT_EQ(lifecycle.size(), 1u);
  EXPECT_EQ(lifecycle[0].state, LifecycleState::Running);
  EXPECT_FALSE(lifecycle[0].rung);
  EXPECT_FALSE(lifecycle[0].next_in);
  EXPECT_FALSE(AgentInternals::lifecycle(a).next_rung_at());
}

TEST_F(LifecycleTest, ANewAddressAsksOnlyCallsInADialogThatMustFollowIt) {
  // Builds a call from the three properties that decide whether it is asked: its state, whether it
  // has a dialog, and state_flag. Without a dialog the handle stays empty.
  auto call = [&](CallState state, bool dialog, bool flag) {
    CallRecord r;
    r.state = state;
    r.state_flag = flag;
    if (dialog) r.signalling.dialog = core::DialogHandle{1, 1};
    auto ctx = a.context();
    return AgentInternals::calls(a).insert_call(ctx, std::move(r));
  };
  CallHandle confirmed = call(CallState::Confirmed, true, false);
  (void)call(CallState::Ringing, true, false);
  (void)call(CallState::Confirmed, false, false);
  CallHandle flagged = call(CallState::EarlyMedia, true, true);
  (void)events();

  LinkState moved = kWifi;
  moved.address = IpAddress::v4({192, 0, 2, 11});
  (void)a.lifecycle_commands().network_changed(kWifi, moved, kStart);
  std::vector<CallHandle> asked;
  for (const event::CallAddressWanted& w : all_of<event::CallAddressWanted>(events())) asked.push_back(w.call);
  // Confirmed with a dialog is asked, and so is EarlyMedia with a dialog once state_flag is set.
  // Ringing without the flag and Confirmed without a dialog are passed over. The order is that of
  // insertion, and all four calls stay in the table.
  EXPECT_EQ(asked, (std::vector<CallHandle>{confirmed, flagged}));
  EXPECT_EQ(AgentInternals::calls(a).tables().calls.size(), 4u);
}

// Takes the locating fixture in place of the registrar one, because an address rung can only be
// answered when the test controls the DNS entries.
struct AddressRungTest : LocateTest {};

TEST_F(AddressRungTest, FreshAddressesAnswerTheRungAtOnceAndTheGiveUpNamesNoWant) {
  dns.entries = two_servers();
  (void)add(true);
  a.lifecycle_commands().name_resolution_lost(kStart);
  // Lookups are completed at kStart itself. The ladder gets to its end without the clock reaching
  // any rung's deadline, which shows that fresh addresses move it on at once.
  settle(kStart);
  std::vector<RecoveryRung> rungs;
  for (const event::Lifecycle& l : all<event::Lifecycle>())
    if (l.rung) rungs.push_back(*l.rung);
  using enum RecoveryRung;
  EXPECT_EQ(rungs, (std::vector<RecoveryRung>{Distrust, WantAddress, Reregister, WantAddress, Reregister}));
  EXPECT_EQ(all<event::Located>().size(), 2u) << "each address rung located the server afresh";
  std::vector<event::RecoveryGaveUp> gave_up = all<event::RecoveryGaveUp>();
  ASSERT_EQ(gave_up.size(), 1u);
  // The rungs equal those of the ResolutionLost case above, but that one ends with Unresolved.
  // Both address rungs were answered here, so the reason must not name resolution.
  EXPECT_EQ(gave_up[0].reason, RecoveryFailure::Unreachable);
  EXPECT_FALSE(AgentInternals::lifecycle(a).next_rung_at());
}

// The 32 s rows fit 16000 ms plus the random number modulo 16001: 0 gives 16 s, 16000 gives the
// full 32 s, and 16001 wraps round to 16 s. Both ends of the range can thus occur.
TEST(RecoveryDelay, LiesBetweenHalfTheIntervalAndAllOfIt) {
  struct Case {
    Duration interval;
    uint32_t random;
    Duration delay;
  } cases[] = {
      {Duration::from_secs(32), 0, Duration::from_secs(16)},
      {Duration::from_secs(32), 16000, Duration::from_secs(32)},
      {Duration::from_secs(32), 16001, Duration::from_secs(16)},
      {Duration::from_millis(1), UINT32_MAX, Duration::from_millis(1)},
      {Duration::zero(), 12345, Duration::zero()},
  };
  // The short intervals guard the edges: 1 ms stays 1 ms even with the largest random number, and
  // a zero interval gives zero.
  for (const Case& c : cases) EXPECT_EQ(recovery_delay(c.interval, c.random), c.delay) << c.random;
  // No T1 makes a rung fail: a huge interval still gives a delay.
  EXPECT_GE(recovery_delay(Duration::from_secs(UINT64_MAX), UINT32_MAX), Duration::from_secs(UINT64_MAX / 2000));
}

}  // namespace
}  // namespace tovrek::ua
