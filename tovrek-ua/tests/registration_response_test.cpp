// Responses to an account's REGISTER: the binding and its refresh, what
// the registrar said, and every failure with its retry or stop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registrar_fixture.hpp"
#include "testing/agent_internals.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/registration/records.hpp"
#include "tovrek-ua/registration/registration_commands.hpp"
#include "tovrek-ua/registration/timing.hpp"

namespace tovrek::ua {
namespace {

using namespace testing;

// Feeds registrar responses to an account's REGISTER and checks the resulting lifetime, events,
// timers and record. Two plain tests first pin the arithmetic, refresh_after() for a granted
// binding and backoff_delay() for a failed one, and the tests after them rely on those numbers.
// The rest follow one pattern: add() an account, start() to send and keep its REGISTER, answer()
// with fields copied from it, then read events_of() and record(). events_of() drains the event
// queue, so events of other types are lost with the call and a second call sees only what came
// later.
constexpr uint8_t kResponseRegistered = 2, kResponseRetrying = 5, kResponseFailed = 7;

// The refresh falls at the earlier of 85 percent of the grant and 30 seconds before its end, but
// not before half of it: 300 gives 255, 120 gives 90 (not 102), and 40 gives 20 because 10 would
// be too soon. A grant of 1 second still waits 1, so the timer cannot fire at once.
TEST(RefreshRule, TheBindingIsRefreshedAtEightyFivePercentAtMostThirtySecondsEarly) {
  struct Case {
    uint64_t granted;
    // How long before expiry the registrar asks to be refreshed, empty when it said nothing. It
    // can only bring the refresh forward: with 3600 granted, 900 gives 2700, while 121 would give
    // 3479 and leaves the 3060 of the 85 percent rule.
    std::optional<uint64_t> lead;
    uint64_t refresh;
  };
  const std::vector<Case> cases = {{3600, {}, 3060}, {300, {}, 255},  {120, {}, 90}, {40, {}, 20},
                                   {1, {}, 1},       {3600, 900, 2700}, {3600, 121, 3060}, {3600, 10, 3060},
                                   {UINT64_MAX, {}, UINT64_MAX / 2}};
  for (const Case& c : cases) {
    std::optional<Duration> lead;
    if (c.lead) lead = Duration::from_secs(*c.lead);
    EXPECT_EQ(refresh_after(Duration::from_secs(c.granted), lead), Duration::from_secs(c.refresh)) << c.granted;
  }
}

// The shortest wait is 30 seconds doubled for each further failure and capped at 900; the longest
// is twice the shortest. The fifth failure gives 480 to 960, the sixth would start at 960 and is
// cut to 900. The count of 40 checks that endless doubling is capped and does not overflow.
TEST(BackoffRule, TheWaitDoublesFromThirtySecondsToHalfAnHour) {
  struct Case {
    uint32_t failures;
    uint64_t low, high;
  };
  const std::vector<Case> cases = {{1, 30, 60}, {2, 60, 120}, {5, 480, 960}, {6, 900, 1800}, {40, 900, 1800}};
  for (const Case& c : cases) {
    EXPECT_EQ(backoff_delay(c.failures, 0), Duration::from_secs(c.low)) << c.failures;
    // The second argument is the random draw, used as an offset in seconds from the low end: 0
    // gives the low bound and high - low exactly the high one. Larger draws, such as the maximum
    // below, must still land inside the range.
    EXPECT_EQ(backoff_delay(c.failures, static_cast<uint32_t>(c.high - c.low)), Duration::from_secs(c.high));
    Duration any = backoff_delay(c.failures, 0xFFFFFFFF);
    EXPECT_GE(any, Duration::from_secs(c.low));
    EXPECT_LE(any, Duration::from_secs(c.high));
  }
}

// Three lifetimes compete: 60 on the account's own contact, 3600 on another device's contact and
// 900 in the Expires field. Taking either of the longer ones would let the binding lapse before
// its refresh.
TEST_F(RegistrarTest, TheOwnContactsExpiresDecidesTheLifetime) {
  add(account());
  start();
  answer(200, "OK",
         "Contact: <sip:alice@192.0.2.1:5060>;expires=60, <sip:alice@198.51.100.4>;expires=3600\r\nExpires: 900\r\n");
  auto registered = events_of<event::Registered>();
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].expires, Duration::from_secs(60));
  // Of 60 seconds, 85 percent is 51, but 30 seconds before the end is earlier, so 30 wins.
  EXPECT_EQ(registered[0].refresh_in, Duration::from_secs(30));
  EXPECT_EQ(AgentInternals::registrations(a).next_at(id), kStart + Duration::from_secs(30));
  EXPECT_EQ(record().expires_at, kStart + Duration::from_secs(60));
  EXPECT_EQ(a.registration_commands().registration_state(id), kResponseRegistered);
  // The refresh is due then and keeps the Call-ID with the next CSeq.
  const std::string call_id = *field(last, "Call-ID");
  // The timer is due at exactly this instant, not only after it.
  a.handle_timeout(kStart + Duration::from_secs(30));
  ASSERT_TRUE(take_register());
  EXPECT_EQ(field(last, "CSeq"), "2 REGISTER");
  EXPECT_EQ(field(last, "Call-ID"), call_id);
  EXPECT_EQ(events_of<event::Refreshing>().size(), 1u);
  EXPECT_EQ(a.registration_commands().registration_state(id), 3);
}

// With no Contact to match, the Expires field gives 300 seconds, and 85 percent of that is 255.
TEST_F(RegistrarTest, WithoutContactTheExpiresFieldDecides) {
  add(account());
  start();
  answer(200, "OK", "Expires: 300\r\n");
  auto registered = events_of<event::Registered>();
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].refresh_in, Duration::from_secs(255));
}

// A 200 can still mean no binding. The failure then carries status 200, so a host must go by the
// reason and not by the status class.
TEST_F(RegistrarTest, AGrantOfZeroIsARejection) {
  add(account());
  start();
  // Puts registrar data in place beforehand, so the check below proves that the rejection clears
  // it.
  AgentInternals::registrations(a).table().at(id).registrar_info = RegistrarInfo{};
  answer(200, "OK", "Contact: <sip:alice@192.0.2.1:5060>;expires=0\r\n");
  auto failed = events_of<event::RegistrationFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].reason, RegistrationFailure::Rejected);
  EXPECT_EQ(failed[0].status, core::StatusCode(200));
  EXPECT_FALSE(record().registrar_info);
  EXPECT_EQ(a.registration_commands().registration_state(id), kResponseFailed);
}

// The first 423 is handled without the host hearing of it: the REGISTER is sent again with the
// registrar's 1800 in place of the 3600 asked for at first. A second 423 ends the attempt, which
// keeps a registrar that raises its minimum each time from causing an endless exchange.
TEST_F(RegistrarTest, A423IsRetriedOnceWithMinExpires) {
  add(account());
  start();
  answer(423, "Interval Too Brief", "Min-Expires: 1800\r\n");
  ASSERT_TRUE(take_register());
  EXPECT_EQ(field(last, "Expires"), "1800");
  EXPECT_EQ(field(last, "CSeq"), "2 REGISTER");
  EXPECT_TRUE(events_of<event::RegistrationFailed>().empty());
  answer(423, "Interval Too Brief", "Min-Expires: 3600\r\n");
  EXPECT_FALSE(take_register());
  auto failed = events_of<event::RegistrationFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].reason, RegistrationFailure::Rejected);
  EXPECT_EQ(failed[0].status, core::StatusCode(423));
  // The 3600 of the second 423 is not taken over.
  EXPECT_EQ(record().requested_expiry, Duration::from_secs(1800));
}

// One refusal and what must follow. Empty bounds mean the registration stops; otherwise both must
// be set, since the test reads retry_high whenever retry_low is there.
struct RegistrationRefusal {
  std::string name;
  int status;
  std::string extra;
  RegistrationFailure reason;
  uint8_t state;
  std::optional<uint64_t> retry_low, retry_high;
};

class RegistrarRefusal : public RegistrarTest, public ::testing::WithParamInterface<RegistrationRefusal> {};

// Each refusal must raise exactly one failure event carrying the response, and must leave no
// REGISTER in flight, or a later attempt would be held back.
TEST_P(RegistrarRefusal, EndsInItsFailure) {
  const RegistrationRefusal& c = GetParam();
  add(account());
  start();
  answer(c.status, "No", c.extra);
  auto failed = events_of<event::RegistrationFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].reason, c.reason);
  EXPECT_EQ(failed[0].status, core::StatusCode(c.status));
  ASSERT_TRUE(failed[0].response);
  EXPECT_EQ(a.registration_commands().registration_state(id), c.state);
  EXPECT_FALSE(record().in_flight);
  // When the registration stops, the event promises no retry and no timer may be left running
  // either.
  if (!c.retry_low) {
    EXPECT_FALSE(failed[0].retry_in);
    EXPECT_FALSE(AgentInternals::registrations(a).next_at(id));
    return;
  }
  ASSERT_TRUE(failed[0].retry_in);
  EXPECT_GE(*failed[0].retry_in, Duration::from_secs(*c.retry_low));
  EXPECT_LE(*failed[0].retry_in, Duration::from_secs(*c.retry_high));
  // The delay told to the host and the timer actually set have to agree.
  EXPECT_EQ(AgentInternals::registrations(a).next_at(id), kStart + *failed[0].retry_in);
}

// A redirect, a 403, a 603 and a 423 without Min-Expires stop the registration, while 500 and 503
// are tried again. A Retry-After replaces the back-off completely: 3000 seconds is used although
// the back-off itself ends at 1800. Equal bounds in a row demand that exact wait, so in "120
// (maintenance);duration=60" only the leading number counts.
INSTANTIATE_TEST_SUITE_P(
    Statuses, RegistrarRefusal,
    ::testing::Values(
        RegistrationRefusal{"Redirect302", 302, "Contact: <sip:other@192.0.2.50>\r\n", RegistrationFailure::Redirected,
                            kResponseFailed, std::nullopt, std::nullopt},
        RegistrationRefusal{"Forbidden403", 403, "", RegistrationFailure::Rejected, kResponseFailed, std::nullopt,
                            std::nullopt},
        RegistrationRefusal{"Decline603", 603, "", RegistrationFailure::Rejected, kResponseFailed, std::nullopt,
                            std::nullopt},
        RegistrationRefusal{"NoMinExpires423", 423, "", RegistrationFailure::Rejected, kResponseFailed, std::nullopt,
                            std::nullopt},
        RegistrationRefusal{"Unavailable503", 503, "", RegistrationFailure::Unreachable, kResponseRetrying, 30, 60},
        RegistrationRefusal{"RetryAfter3000", 503, "Retry-After: 3000\r\n", RegistrationFailure::Unreachable,
                            kResponseRetrying, 3000, 3000},
        RegistrationRefusal{"RetryAfterWithComment", 500, "Retry-After: 120 (maintenance);duration=60\r\n",
                            RegistrationFailure::Unreachable, kResponseRetrying, 120, 120}),
    [](const auto& info) { return info.param.name; });

// Six failures in a row are reported without waiting for any timer, since the count depends on the
// calls and not on the clock.
TEST_F(RegistrarTest, SixTimeoutsWaitUpToHalfAnHourAndA2xxStartsAgain) {
  add(account());
  UsageContext ctx = a.context();
  Instant now = kStart;
  for (int i = 1; i <= 6; ++i) {
    // An empty status stands for a REGISTER that got no response at all.
    AgentInternals::registrations(a).schedule_registration(ctx, id, std::nullopt, std::nullopt, std::nullopt, now);
    // Draining the events in each round is what keeps the size at one.
    auto failed = events_of<event::RegistrationFailed>();
    ASSERT_EQ(failed.size(), 1u);
    if (i == 1) {
      EXPECT_LE(*failed[0].retry_in, Duration::from_secs(60));
    }
    if (i == 6) {
      EXPECT_GE(*failed[0].retry_in, Duration::from_secs(900));
      EXPECT_LE(*failed[0].retry_in, Duration::from_secs(1800));
    }
  }
  EXPECT_EQ(record().failures, 6u);
  // The count survives until a 2xx arrives, so the 0 below comes from the grant.
  start();
  answer(200, "OK", "Expires: 600\r\n");
  EXPECT_EQ(record().failures, 0u);
}

// Nine entries are too many, and the list is dropped whole instead of cut short, because a partial
// route could skip a proxy the registrar requires. The registration itself still succeeds.
TEST_F(RegistrarTest, NineServiceRoutesDropTheListAndTheDecisionIsRecorded) {
  add(account());
  start();
  std::string routes;
  for (int i = 0; i < 9; ++i) routes += "Service-Route: <sip:p" + std::to_string(i) + ".example.com;lr>\r\n";
  answer(200, "OK", routes + "Expires: 600\r\n");
  auto registered = events_of<event::Registered>();
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_TRUE(registered[0].info.service_route.empty());
  // Decisions are filed under the Call-ID, which is why the record's own one is used for the
  // lookup.
  const auto* rec = a.endpoint().decisions().find(*record().call_id);
  ASSERT_NE(rec, nullptr);
  size_t ignored = 0;
  // Each comparison adds 1 or 0; the total of one shows that the list is reported once, not once
  // for each of its nine entries.
  for (const core::Decision& d : rec->decisions())
    ignored += d.reason == core::DecisionReason::RegistrationServiceRouteIgnored;
  EXPECT_EQ(ignored, 1u);
}

// One field may hold several values separated by commas. Order matters for the routes, since later
// requests visit them in sequence.
TEST_F(RegistrarTest, AcceptedRoutesAndAssociatedUrisAreKeptInOrder) {
  add(account());
  start();
  answer(200, "OK",
         "Service-Route: <sip:p1.example.com;lr>, <sip:p2.example.com;lr>\r\n"
         "P-Associated-URI: <sip:alice@example.com>, <tel:+15551234567>\r\nExpires: 600\r\n");
  auto registered = events_of<event::Registered>();
  ASSERT_EQ(registered.size(), 1u);
  ASSERT_EQ(registered[0].info.service_route.size(), 2u);
  EXPECT_EQ(as_text(registered[0].info.service_route[1]), "<sip:p2.example.com;lr>");
  ASSERT_EQ(registered[0].info.associated.size(), 2u);
  EXPECT_EQ(registered[0].info.associated[1].text(), "tel:+15551234567");
  // A refusal afterwards forgets the route set but not the rest.
  UsageContext ctx = a.context();
  // Plays a 503 straight into the usage. The routes go because they belonged to the binding that
  // just failed, while the associated URIs describe the account and stay.
  AgentInternals::registrations(a).schedule_registration(ctx, id, core::StatusCode(503), std::nullopt, std::nullopt,
                                                         kStart);
  EXPECT_TRUE(record().registrar_info->service_route.empty());
  EXPECT_EQ(record().registrar_info->associated.size(), 2u);
}

// An entry without lr spoils the whole list, including the valid first one.
TEST_F(RegistrarTest, ARouteWithoutLrDropsTheList) {
  add(account());
  start();
  answer(200, "OK", "Service-Route: <sip:p1.example.com;lr>, <sip:p2.example.com>\r\nExpires: 600\r\n");
  auto registered = events_of<event::Registered>();
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_TRUE(registered[0].info.service_route.empty());
}

// The configured id is in upper case and the registrar echoes it in lower case, so the comparison
// has to ignore case for the GRUUs to be accepted.
TEST_F(RegistrarTest, GruusOfTheMatchingInstanceAreTakenAndARepeatedOneIsNot) {
  add(account().set_instance_id("<urn:uuid:F81D4FAE-7DEC-11D0-A765-00A0C91E6BF6>"));
  start();
  answer(200, "OK",
         "Contact: <sip:alice@192.0.2.1:5060>;expires=600;+sip.instance=\"<urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6>\""
         ";pub-gruu=\"sip:alice@example.com;gr=urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6\""
         ";temp-gruu=\"sip:tgruu.7hs==jd7vnzga5w7fajsc7-ajd6fabz0f8g5@example.com;gr\"\r\n");
  auto registered = events_of<event::Registered>();
  ASSERT_EQ(registered.size(), 1u);
  ASSERT_TRUE(registered[0].info.public_gruu);
  EXPECT_EQ(registered[0].info.public_gruu->text(), "sip:alice@example.com;gr=urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6");
  ASSERT_TRUE(registered[0].info.temporary_gruu);

  // Registers the same account a second time. The reply repeats pub-gruu with two different
  // values, and as neither can be preferred, both are ignored; the single temp-gruu is still
  // taken.
  start();
  answer(200, "OK",
         "Contact: <sip:alice@192.0.2.1:5060>;+sip.instance=\"<urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6>\""
         ";pub-gruu=\"sip:a@example.com;gr\";pub-gruu=\"sip:b@example.com;gr\";temp-gruu=\"sip:t@example.com;gr\"\r\n"
         "Expires: 600\r\n");
  registered = events_of<event::Registered>();
  ASSERT_EQ(registered.size(), 1u);
  // The public GRUU of the first grant must not linger either: the new grant replaces the info
  // instead of adding to it.
  EXPECT_FALSE(registered[0].info.public_gruu);
  ASSERT_TRUE(registered[0].info.temporary_gruu);
  EXPECT_EQ(registered[0].info.temporary_gruu->text(), "sip:t@example.com;gr");
  const auto* rec = a.endpoint().decisions().find(*record().call_id);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->decisions().back().reason, core::DecisionReason::RegistrationGruuIgnored);
}

// "APNS" matches the account's "apns" regardless of case, so push counts as accepted and the lead
// is stored. The lead of 121 seconds would put the refresh at 3479, later than 85 percent, so it
// stays at 3060.
TEST_F(RegistrarTest, APushLeadFromFeatureCapsMovesTheRefresh) {
  add(account().set_push(PushConfig("apns", "tok")));
  start();
  answer(200, "OK", "Feature-Caps: *;+sip.pns=\"APNS\";+sip.pnsreg=\"121\"\r\nExpires: 3600\r\n");
  auto registered = events_of<event::Registered>();
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].refresh_in, Duration::from_secs(3060));
  ASSERT_TRUE(record().push_echo);
  EXPECT_TRUE(record().push_echo->accepted);
  EXPECT_EQ(record().push_echo->refresh_lead, Duration::from_secs(121));
}

// The 200 carries neither Contact nor Expires. After an ordinary REGISTER its lifetime would have
// to be worked out, but after a removal it simply confirms that the binding is gone, so the timer
// and the registrar's data are cleared.
TEST_F(RegistrarTest, AnUnregistrationIsConfirmedByItsTwoHundred) {
  add(account());
  start();
  answer(200, "OK", "Expires: 600\r\n");
  (void)events();
  start(true);
  answer(200, "OK");
  EXPECT_EQ(events_of<event::Unregistered>().size(), 1u);
  EXPECT_EQ(a.registration_commands().registration_state(id), 6);
  EXPECT_FALSE(AgentInternals::registrations(a).next_at(id));
  EXPECT_FALSE(record().registrar_info);
}

TEST_F(RegistrarTest, ALateAnswerToAnAbandonedRegisterChangesNothing) {
  add(account());
  start();
  std::string first = last;
  start(true);  // the removal abandons the REGISTER in flight
  // Replies copy Via and CSeq from `last`, so putting the first REGISTER back makes this 200
  // answer the abandoned request and not the removal. If it were accepted, the account would count
  // as registered just after the host asked to leave.
  last = first;
  answer(200, "OK", "Expires: 600\r\n");
  EXPECT_TRUE(events_of<event::Registered>().empty());
  EXPECT_EQ(a.registration_commands().registration_state(id), 6);
}

// Removing an account sends no unregistration, and the registrar's reply then finds no record to
// update. 255 is the state reported for an id without an account.
TEST_F(RegistrarTest, ARemovedAccountsLateAnswerChangesNothing) {
  add(account());
  start();
  a.remove_account(id);
  EXPECT_TRUE(sent().empty());
  answer(200, "OK", "Expires: 600\r\n");
  EXPECT_TRUE(events_of<event::Registered>().empty());
  EXPECT_EQ(a.registration_commands().registration_state(id), 255);
}

// With no credentials the challenge cannot be answered, so it ends as BadCredentials and stops.
// The record must not keep the challenge, as nothing is going to use it.
TEST_F(RegistrarTest, AChallengeWithoutCredentialsFailsAsBadCredentialsAfterThePump) {
  add(account());
  start();
  answer(401, "Unauthorized", "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\"\r\n");
  auto failed = events_of<event::RegistrationFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].reason, RegistrationFailure::BadCredentials);
  EXPECT_EQ(failed[0].status, core::StatusCode(401));
  EXPECT_EQ(a.registration_commands().registration_state(id), kResponseFailed);
  EXPECT_FALSE(record().challenge);
}

// The challenge is answered inside the agent: the same Call-ID goes out again with CSeq 2 and an
// Authorization field, and the host sees no failure.
TEST_F(RegistrarTest, AnAnsweredChallengeResendsWithTheNextCseq) {
  add(account().set_credentials(core::Credentials(as_bytes("alice"), as_bytes("secret"))));
  start();
  const std::string call_id = *field(last, "Call-ID");
  answer(401, "Unauthorized", "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\"\r\n");
  ASSERT_TRUE(take_register());
  EXPECT_EQ(field(last, "CSeq"), "2 REGISTER");
  EXPECT_EQ(field(last, "Call-ID"), call_id);
  EXPECT_TRUE(field(last, "Authorization")->starts_with("Digest "));
  EXPECT_EQ(record().cseq, 2u);
  EXPECT_TRUE(events_of<event::RegistrationFailed>().empty());
  // The realm of the challenge is remembered on the account itself, outside the registration
  // record.
  ASSERT_EQ(a.account(id)->learned_realms.size(), 1u);
  EXPECT_EQ(*a.account(id)->learned_realms[0], "example.com");
  answer(200, "OK", "Expires: 600\r\n");
  EXPECT_EQ(events_of<event::Registered>().size(), 1u);
}

// Both accounts use transport 1, so the one failure concerns them both. Only the registered one is
// moved to a retry; the refreshing one keeps its state.
TEST_F(RegistrarTest, AConnectionFailureRetriesOnlyARegisteredAccount) {
  add(account());
  start();
  answer(200, "OK", "Expires: 600\r\n");
  AccountId refreshing = a.add_account(account());
  // Sets the refreshing state without sending anything, so the failure has no request of this
  // account to act on.
  AgentInternals::registrations(a).table().at(refreshing).state = 3;
  (void)events();
  (void)a.receive(core::transport_input::Failed{1, core::TransportFailureReason::Refused}, kStart);
  EXPECT_EQ(a.registration_commands().registration_state(id), kResponseRetrying);
  EXPECT_EQ(a.registration_commands().registration_state(refreshing), 3);
}

// reregister_later() only marks the account, and the next drive() does the sending. The mark sends
// nothing while a REGISTER is out, so a reconnect cannot put two in flight at once.
TEST_F(RegistrarTest, AReregistrationOwedOnANewConnectionIsSentByThePump) {
  add(account());
  start();
  answer(200, "OK", "Expires: 600\r\n");
  const Instant later = kStart + Duration::from_secs(6);  // the REGISTER's transaction is over
  a.handle_timeout(later);
  ASSERT_FALSE(record().in_flight);
  AgentInternals::registrations(a).reregister_later(id);
  a.drive(later);
  ASSERT_TRUE(take_register());
  EXPECT_EQ(field(last, "CSeq"), "2 REGISTER");
  AgentInternals::registrations(a).reregister_later(id);  // now in flight: nothing more
  a.drive(later);
  EXPECT_FALSE(take_register());
}

// A direct send_register() with such a contact just returns an error and leaves the state alone.
// From the timer there is no caller to tell, so the failure is raised as an event without a
// status, and the account stops instead of firing again and again.
TEST_F(RegistrarTest, AnUnreachableContactStopsTheRetryTimer) {
  AccountConfig c = account();
  c.contact = *core::Uri::parse("sip:alice@0.0.0.0:5060");
  add(c);
  set_registration_timer(a, id, kStart);
  a.handle_timeout(kStart);
  auto failed = events_of<event::RegistrationFailed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].reason, RegistrationFailure::UnreachableContact);
  EXPECT_FALSE(failed[0].status);
  EXPECT_EQ(a.registration_commands().registration_state(id), kResponseFailed);
}

// The stack draws its tags, branches and Call-IDs from the same random
// stream the agent's creation draws its hash keys from: a key drawn more,
// or in another order, moves every value after it.
TEST_F(RegistrarTest, TheFirstRegisterOfAFixedSeedKeepsItsCallIdAndBranch) {
  // Must stay the agent's first account and first REGISTER: any earlier send would use up random
  // values and change the strings below.
  add(account());
  start();
  EXPECT_EQ(*field(last, "Call-ID"), "88ee6dfe3ca0c11f051a91d66463f239");
  // The branch is the fixed prefix z9hG4bK, which SIP requires, followed by the drawn part; only
  // the latter depends on the seed.
  EXPECT_EQ(*field(last, "Via"), "SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK73885451c48f1dfd06ddb4336c676632;rport");
  EXPECT_EQ(*field(last, "From"), "<sip:alice@example.com>;tag=ecf2c6009107b1d035ccd52f5d052078");
}

}  // namespace
}  // namespace tovrek::ua
