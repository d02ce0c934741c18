// Announced calls against an account whose server the test plays: the
// caller matched in either order, only from the account's server, the
// earlier of two announcements taken, the later one missed after its wait,
// a REGISTER at each announce, and the ids handed out.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "registrar_fixture.hpp"
#include "testing/agent_internals.hpp"
#include "tovrek-ua/announce/announce_usage.hpp"
#include "tovrek-ua/announce/announce_commands.hpp"
#include "tovrek-ua/announce/caller.hpp"

namespace tovrek::ua::testing {
namespace {

// Used to step just over or just short of the 20 s wait.
constexpr Duration kOneNano = Duration::from_nanos(1);

struct CallerCase {
  std::string_view announced;
  std::string_view from;
  bool matches;
};
// GoogleTest finds this by argument-dependent lookup and prints the two URIs when a case fails, in
// place of the struct's raw bytes.
void PrintTo(const CallerCase& c, std::ostream* os) { *os << c.announced << " ~ " << c.from; }

class CallerMatch : public ::testing::TestWithParam<CallerCase> {};

TEST_P(CallerMatch, UserAndHostOnlyForSipAndSips) {
  const CallerCase& c = GetParam();
  core::Uri a = *core::Uri::parse(c.announced), b = *core::Uri::parse(c.from);
  // Both directions are checked, since the comparison must not depend on which side was announced
  // and which one arrived.
  EXPECT_EQ(uri_matches(a, b), c.matches);
  EXPECT_EQ(uri_matches(b, a), c.matches);
}

// Scheme sip or sips, port, password, parameters and headers are ignored, and host case does not
// matter, but user case does. Escapes are decoded within the user part: %6F is "o", so b%6Fb
// equals bob. An escaped colon stays part of the user, so bob%3A1 is the user "bob:1", whereas a
// bare bob:1 is user bob with password 1. IPv6 addresses compare by value, not by spelling.
INSTANTIATE_TEST_SUITE_P(
    Uris, CallerMatch,
    ::testing::Values(CallerCase{"sips:bob@example.com", "sip:bob@EXAMPLE.com:5070;transport=tcp", true},
                      CallerCase{"sip:bob@example.com", "sip:bob:secret@example.com?Subject=hi", true},
                      CallerCase{"sip:b%6Fb@example.com", "sip:bob@example.com", true},
                      CallerCase{"sip:bob%3A1@example.com", "sip:bob:1@example.com", false},
                      CallerCase{"sip:bob@example.com", "sip:Bob@example.com", false},
                      CallerCase{"sip:bob@example.com", "sip:alice@example.com", false},
                      CallerCase{"sip:example.com", "sip:bob@example.com", false},
                      CallerCase{"sip:bob@192.0.2.1", "sip:bob@192.0.2.1:5062", true},
                      CallerCase{"sip:bob@192.0.2.1", "sip:bob@host.example", false},
                      CallerCase{"sip:bob@[2001:db8::1]", "sips:bob@[2001:DB8:0::1]", true},
                      CallerCase{"tel:+15551234567", "tel:+15551234567", true},
                      CallerCase{"tel:+15551234567", "sip:+15551234567@example.com", false}));

// The account's server is the far end at 192.0.2.9; the caller's INVITE
// comes through it.
struct Announced : RegistrarTest {
  const SocketAddress stranger = sa("192.0.2.10:5080");

  // Every test here starts with one account already in place to announce against.
  void SetUp() override {
    RegistrarTest::SetUp();
    add(account());
  }
  // Announces now and answers the REGISTER it sends, so that the next one
  // can go (SIPp as the registrar checks that one goes at each announce).
  Agent::Announced announce(std::string_view caller, Instant now = kStart) {
    auto made = a.announce_commands().announce(id, *core::Uri::parse(caller), now);
    EXPECT_TRUE(made);
    // Without an answer the REGISTER would stay in flight and hold back the one the next announce
    // wants to send. When none went out, there is nothing to answer.
    if (take_register()) answer(200, "OK", "Contact: <sip:alice@192.0.2.1:5060>;expires=3600\r\n", now);
    // A refusal fails the expectation but lets the test run on with a default value. Tests that
    // want a refusal call announce_commands() themselves.
    return made ? *made : Agent::Announced{};
  }
  void invite(std::string_view call_id, std::string_view from, std::optional<SocketAddress> source = std::nullopt,
              Instant now = kStart) {
    // Each INVITE in a test is given its own Call-ID, so that it counts as a new call and not as a
    // repeat.
    std::string text = request("INVITE", "sip:alice@192.0.2.1:5060", call_id);
    const std::string usual = "From: <sip:peer@192.0.2.9>;tag=p1";
    // Swaps the caller into the ready-made request and puts the tag back, so the callers pass From
    // values without one. The text searched for must match what request() writes to the letter: if
    // it is not found, replace throws std::out_of_range.
    text.replace(text.find(usual), usual.size(), "From: " + std::string(from) + ";tag=p1");
    datagram(text, now, source);
  }
};

// The kinds of the events, in order, CallAnnounced and IncomingCall only.
std::vector<std::string> call_events(const std::vector<Event>& es) {
  // Order is kept, so a test can check with one comparison that CallAnnounced stands right before
  // the call it belongs to.
  std::vector<std::string> out;
  for (const Event& e : es)
    if (e.get<event::CallAnnounced>() || e.get<event::IncomingCall>()) out.emplace_back(kind_name(e));
  return out;
}

TEST_F(Announced, AnInviteFromTheServerAnswersTheAnnouncementJustBeforeItsIncomingCall) {
  Agent::Announced made = announce("sips:bob@example.com");
  EXPECT_FALSE(made.call);
  (void)events();

  // The display name, the port and the user parameter must not hinder the match, and neither must
  // sip against the announced sips. At 19 s the announcement is still inside its 20 s wait.
  invite("a-1", "\"Bob\" <sip:bob@example.com:5070;user=phone>", std::nullopt, kStart + Duration::from_secs(19));
  std::vector<Event> es = events();
  EXPECT_EQ(call_events(es), (std::vector<std::string>{"CallAnnounced", "IncomingCall"}));
  std::vector<event::CallAnnounced> matched = all_of<event::CallAnnounced>(es);
  ASSERT_EQ(matched.size(), 1u);
  EXPECT_EQ(matched[0].call, all_of<event::IncomingCall>(es).at(0).call);
  EXPECT_EQ(matched[0].announcement.id, made.announcement);
  // The event carries the announcement as it was made, with the sips URI and the announce time,
  // not the From that arrived.
  EXPECT_EQ(matched[0].announcement.caller.text(), "sips:bob@example.com");
  EXPECT_EQ(matched[0].announcement.at, kStart);
  EXPECT_TRUE(AgentInternals::announcements(a).waiting().empty());
}

TEST_F(Announced, TheSameFromSentByAnyoneElseAnswersNothing) {
  (void)announce("sip:bob@example.com");
  // The URI matches exactly and only the source address is wrong. Anyone can write any From, so
  // the name alone must not satisfy an announcement, and it has to stay in the waiting list.
  invite("a-2", "<sip:bob@example.com>", stranger);
  std::vector<Event> es = events();
  EXPECT_EQ(call_events(es), (std::vector<std::string>{"IncomingCall"}));
  EXPECT_EQ(AgentInternals::announcements(a).waiting().size(), 1u);
  // Nor is that call claimed by a later announce.
  Agent::Announced later = announce("sip:bob@example.com");
  EXPECT_FALSE(later.call);
}

TEST_F(Announced, AnnouncingAfterTheInviteHandsBackItsCall) {
  invite("a-3", "<sip:bob@example.com>");
  // The host has not taken the IncomingCall yet: CallAnnounced goes before it.
  Agent::Announced made = announce("sips:bob@example.com:5061", kStart + Duration::from_secs(5));
  // The events are first read after the announce, so the INVITE's event was still queued when the
  // match was made. CallAnnounced is placed ahead of that waiting event, not appended after it.
  std::vector<Event> es = events();
  std::vector<event::IncomingCall> incoming = all_of<event::IncomingCall>(es);
  ASSERT_EQ(incoming.size(), 1u);
  EXPECT_EQ(made.call, incoming[0].call);
  EXPECT_EQ(call_events(es), (std::vector<std::string>{"CallAnnounced", "IncomingCall"}));
  EXPECT_EQ(all_of<event::CallAnnounced>(es).at(0).announcement.id, made.announcement);
  EXPECT_TRUE(AgentInternals::announcements(a).waiting().empty());

  // Claimed once: the next announcement waits for a call of its own.
  Agent::Announced again = announce("sip:bob@example.com", kStart + Duration::from_secs(6));
  EXPECT_FALSE(again.call);
  // Ids rise by one per announcement, whether or not it found a call.
  EXPECT_EQ(again.announcement, made.announcement + 1);
}

TEST_F(Announced, AnIncomingCallTheHostAlreadyHasIsAnsweredOnlyByTheReturnedId) {
  invite("a-4", "<sip:bob@example.com>");
  // Reading the events here is what makes the difference to the previous test: the host now holds
  // the IncomingCall, and a CallAnnounced could no longer be put before it.
  std::vector<event::IncomingCall> incoming = all_of<event::IncomingCall>(events());
  ASSERT_EQ(incoming.size(), 1u);
  // An INVITE exactly 20 s old can still be claimed; the next test shows that one nanosecond more
  // is too old.
  Agent::Announced made = announce("sip:bob@example.com", kStart + Duration::from_secs(20));
  EXPECT_EQ(made.call, incoming[0].call);
  EXPECT_TRUE(all_of<event::CallAnnounced>(events()).empty());
}

TEST_F(Announced, AnInviteOlderThanTheWaitIsNotClaimed) {
  invite("a-5", "<sip:bob@example.com>");
  (void)events();
  Agent::Announced made = announce("sip:bob@example.com", kStart + Duration::from_secs(20) + kOneNano);
  EXPECT_FALSE(made.call);
}

TEST_F(Announced, OfTwoAnnouncementsTheEarlierIsMatchedAndTheLaterMissed) {
  Agent::Announced first = announce("sip:bob@example.com");
  const Instant second_at = kStart + Duration::from_secs(3);
  Agent::Announced second = announce("sip:bob@example.com", second_at);
  (void)events();
  // Both announcements fit this caller and both are still waiting at 3 s. One INVITE uses up one
  // announcement, the older, and leaves the other waiting.
  invite("a-6", "<sip:bob@example.com>", std::nullopt, second_at);
  std::vector<event::CallAnnounced> matched = all_of<event::CallAnnounced>(events());
  ASSERT_EQ(matched.size(), 1u);
  EXPECT_EQ(matched[0].announcement.id, first.announcement);
  EXPECT_EQ(AgentInternals::announcements(a).waiting().size(), 1u);

  // The second announcement's wait runs from its own start: 3 s plus 20 s makes it due at 23 s.
  // One nanosecond earlier nothing may be reported.
  a.handle_timeout(second_at + Duration::from_secs(20) - kOneNano);
  EXPECT_TRUE(all_of<event::AnnouncedCallMissing>(events()).empty());
  a.handle_timeout(second_at + Duration::from_secs(20));
  std::vector<event::AnnouncedCallMissing> missing = all_of<event::AnnouncedCallMissing>(events());
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].announcement.id, second.announcement);
  EXPECT_EQ(missing[0].waited, Duration::from_secs(20));
  EXPECT_TRUE(AgentInternals::announcements(a).waiting().empty());
}

TEST_F(Announced, InvitesTheHostHasNotTakenAreEachMatchedOnceInTheirOrder) {
  (void)announce("sip:bob@example.com");
  (void)events();
  invite("a-9", "<sip:carol@example.com>");
  invite("a-10", "<sip:bob@example.com>");
  invite("a-11", "<sip:dave@example.com>");
  std::vector<Event> es = events();
  // Only the middle call was announced. Its CallAnnounced is slotted in directly before it, behind
  // carol's event, and the one announcement is not spent on either neighbour.
  EXPECT_EQ(call_events(es), (std::vector<std::string>{"IncomingCall", "CallAnnounced", "IncomingCall", "IncomingCall"}));
  std::vector<event::IncomingCall> incoming = all_of<event::IncomingCall>(es);
  ASSERT_EQ(incoming.size(), 3u);
  EXPECT_EQ(all_of<event::CallAnnounced>(es).at(0).call, incoming[1].call);
  EXPECT_TRUE(AgentInternals::announcements(a).waiting().empty());
}

TEST_F(Announced, AQueuedInviteWhoseArrivalTheTickForgotIsMatchedAgainByTheNextArrival) {
  invite("a-12", "<sip:carol@example.com>");
  const Instant later = kStart + Duration::from_secs(21);
  // At 21 s the arrival is past the 20 s wait, so this tick drops it from the calls that an
  // announce can claim. Its IncomingCall stays in the queue.
  a.handle_timeout(later);
  // Too old to be claimed by announcing, but the host has not taken it yet.
  Agent::Announced made = announce("sip:carol@example.com", later);
  EXPECT_FALSE(made.call);
  // The new INVITE is from dave and matches nothing itself. Its arrival makes the agent go through
  // the queued calls again, and carol's call then meets the announcement still waiting for her, so
  // CallAnnounced lands before the first call.
  invite("a-13", "<sip:dave@example.com>", std::nullopt, later);
  std::vector<Event> es = events();
  EXPECT_EQ(call_events(es), (std::vector<std::string>{"CallAnnounced", "IncomingCall", "IncomingCall"}));
  std::vector<event::IncomingCall> incoming = all_of<event::IncomingCall>(es);
  ASSERT_EQ(incoming.size(), 2u);
  EXPECT_EQ(all_of<event::CallAnnounced>(es).at(0).call, incoming[0].call);
}

TEST_F(Announced, AnUnknownAccountFailsAndTheNextAnnounceTakesTheNextId) {
  Agent::Announced first = announce("sip:bob@example.com");
  auto refused = a.announce_commands().announce(id + 1, *core::Uri::parse("sip:bob@example.com"), kStart);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().get<error::NoSuchAccount>());
  // The refused announce used no id, so the next good one follows directly on the first.
  EXPECT_EQ(announce("sip:carol@example.com").announcement, first.announcement + 1);
}

TEST_F(Announced, ForgettingAnswersWhetherItStillWaited) {
  Agent::Announced made = announce("sip:bob@example.com");
  EXPECT_TRUE(a.announce_commands().forget_announcement(made.announcement));
  EXPECT_FALSE(a.announce_commands().forget_announcement(made.announcement));
  // A forgotten announcement must not be matched later, though the caller and the source would
  // both fit.
  invite("a-7", "<sip:bob@example.com>");
  EXPECT_TRUE(all_of<event::CallAnnounced>(events()).empty());
}

TEST_F(Announced, AnUnreadableFromIsRememberedWithoutACaller) {
  // This From does not parse as a URI. The INVITE must still be taken in, but with no caller to
  // compare, no announcement can claim it.
  invite("a-8", "<bob@@>");
  (void)events();
  EXPECT_FALSE(announce("sip:bob@example.com").call);
}

}  // namespace
}  // namespace tovrek::ua::testing
