// Server location through the host's lookups, on virtual time: what the
// host is asked, which address the account then uses, when it locates
// again, the back-off after failures, and requests that move to the next
// located server when the one in use answers 503.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "locate_fixture.hpp"
#include "testing/agent_internals.hpp"
#include "tovrek-core/tests/endpoint/endpoint_access.hpp"
#include "tovrek-ua/locate/locate_usage.hpp"
#include "tovrek-ua/message/message_usage.hpp"
#include "tovrek-ua/registration/registration_usage.hpp"
#include "tovrek-ua/locate/location_commands.hpp"
#include "tovrek-ua/registration/registration_commands.hpp"

namespace tovrek::ua {
namespace {

using namespace testing;
namespace ee = core::endpoint_event;

TEST_F(LocateTest, ANeverRegisteringAccountAsksForItsServiceRecordAndSendsNothingUntilAnswered) {
  const AccountId id = add(false);
  // The events are popped by hand because settle would answer the lookup at once from the still
  // empty table and turn it into a failure. This way the query is out while nothing has been sent
  // and no destination is set.
  a.drive(kStart);
  while (auto e = a.pop_event()) log.push_back(std::move(*e));
  ASSERT_EQ(all<event::LookupWanted>().size(), 1u);
  EXPECT_EQ(all<event::LookupWanted>()[0].query, (Query{"_sip._udp.example.test", RecordType::Srv}));
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(a.account(id)->destination);

  dns.entries = two_servers();
  settle(kStart);
  ASSERT_EQ(all<event::Located>().size(), 1u);
  EXPECT_EQ(all<event::Located>()[0].targets, (std::vector<SocketAddress>{kFirst, kSecond}));
  EXPECT_EQ(a.account(id)->destination, kFirst);
}

// The account already counts as Registering while its REGISTER waits for an address; the request
// goes out only after settle has answered the lookups.
TEST_F(LocateTest, AWaitingRegisterLeavesToTheFirstTargetOnceLocated) {
  dns.entries = two_servers();
  const AccountId id = add(true);
  ASSERT_TRUE(send_register(a, id, false, kStart));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(a.registration_commands().registration_state(id), static_cast<uint8_t>(RegistrationState::Registering));
  settle(kStart);
  ASSERT_EQ(all<event::Located>().size(), 1u);
  auto registers = sent_to("REGISTER ");
  ASSERT_EQ(registers.size(), 1u);
  EXPECT_EQ(registers[0].first, kFirst);
}

// The table stays empty, so the lookup finds nothing. That failure must also end the REGISTER
// waiting on it, or the account would stay Registering with no request under way.
TEST_F(LocateTest, ARegisterWaitingForALocationThatFindsNothingIsRetriedNotLeftRegistering) {
  const AccountId id = add(true);
  ASSERT_TRUE(send_register(a, id, false, kStart));
  settle(kStart);
  ASSERT_EQ(all<event::LocateFailed>().size(), 1u);
  ASSERT_EQ(all<event::RegistrationFailed>().size(), 1u);
  EXPECT_EQ(a.registration_commands().registration_state(id), static_cast<uint8_t>(RegistrationState::Retrying));
  // The registration's retry locates again; no re-locate of its own.
  EXPECT_FALSE(AgentInternals::locations(a).relocate_at(id));
  EXPECT_TRUE(AgentInternals::registrations(a).next_at(id));
  EXPECT_TRUE(sent_to("REGISTER ").empty());
}

// The TTL put on each record of the answer, and the seconds until the account has to locate again.
struct TtlCase {
  std::optional<uint64_t> ttl;  // none: a numeric server, no lookup at all
  std::optional<uint64_t> relocate_after;
};

class LocateTtl : public LocateTest, public ::testing::WithParamInterface<TtlCase> {};

// The TTL is clamped to 60..86400 seconds: 10 becomes 60 and 172800 becomes 86400. Both cases
// check the moment from either side, with no lookup one millisecond before it and a new one
// exactly on it.
TEST_P(LocateTtl, TheTimeToLiveIsHeldBetweenAMinuteAndADay) {
  const TtlCase& c = GetParam();
  if (c.ttl) dns.entries = two_servers(*c.ttl);
  const AccountId id = add(false, c.ttl ? "sip:example.test" : "sip:192.0.2.7:5060");
  a.drive(kStart);
  settle(kStart);
  ASSERT_EQ(all<event::Located>().size(), 1u);
  const size_t asked = all<event::LookupWanted>().size();
  if (!c.relocate_after) {
    EXPECT_FALSE(AgentInternals::locations(a).relocate_at(id));
    // A numeric server leaves no timer behind, so there is no later moment to check.
    EXPECT_FALSE(AgentInternals::locations(a).timers().earliest());
    return;
  }
  const Instant due = kStart + Duration::from_secs(*c.relocate_after);
  EXPECT_EQ(AgentInternals::locations(a).relocate_at(id), due);
  a.handle_timeout(due - Duration::from_millis(1));
  settle(due);
  EXPECT_EQ(all<event::LookupWanted>().size(), asked);
  a.handle_timeout(due);
  settle(due);
  EXPECT_GT(all<event::LookupWanted>().size(), asked);
  EXPECT_EQ(all<event::Located>().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Answers, LocateTtl,
                         ::testing::Values(TtlCase{10, 60}, TtlCase{172800, 86400}, TtlCase{std::nullopt, std::nullopt}));

// The windows fit a delay that starts at 60 seconds, doubles with each failure and stops at 1800,
// with retry_in between half of it and the whole. The fifth failure gives 960, so 480 to 960; the
// sixth would give 1920, is held at 1800 and lies in 900 to 1800.
TEST_F(LocateTest, FailuresBackOffDoublingToHalfAnHourAndOneSuccessStartsAgain) {
  const AccountId id = add(false);
  a.drive(kStart);
  Instant now = kStart;
  const std::vector<std::pair<uint64_t, uint64_t>> windows = {{30, 60},   {60, 120},   {120, 240}, {240, 480},
                                                              {480, 960}, {900, 1800}, {900, 1800}};
  // Each pass after the first answers the lookup raised by the timeout that ended the pass before.
  for (size_t i = 0; i < windows.size(); ++i) {
    settle(now);
    auto failed = all<event::LocateFailed>();
    ASSERT_EQ(failed.size(), i + 1);
    EXPECT_EQ(failed.back().reason, LocateFailure::NotFound);
    EXPECT_GE(failed.back().retry_in, Duration::from_secs(windows[i].first)) << "failure " << i + 1;
    EXPECT_LE(failed.back().retry_in, Duration::from_secs(windows[i].second)) << "failure " << i + 1;
    ASSERT_EQ(AgentInternals::locations(a).relocate_at(id), now + failed.back().retry_in);
    now = *AgentInternals::locations(a).relocate_at(id);
    a.handle_timeout(now);
  }
  // The loop's last timeout left a lookup open, which this table answers. Its TTL of 60 makes the
  // next location due exactly 60 seconds on, the step taken below.
  dns.entries = two_servers(60);
  settle(now);
  ASSERT_EQ(all<event::Located>().size(), 1u);
  EXPECT_EQ(record(id).failures, 0u);

  dns.entries.clear();
  now = now + Duration::from_secs(60);
  a.handle_timeout(now);
  settle(now);
  auto failed = all<event::LocateFailed>();
  // Had the success not cleared the count, this failure would fall in the 900 to 1800 window.
  EXPECT_GE(failed.back().retry_in, Duration::from_secs(30));
  EXPECT_LE(failed.back().retry_in, Duration::from_secs(60));
  // The address located before stays in use meanwhile.
  EXPECT_EQ(a.account(id)->destination, kFirst);
}

// The empty table has already failed the account's own lookup, so none is open when the stray
// answer arrives. That call still succeeds but raises no event and sets no destination, while an
// unknown account id is an error.
TEST_F(LocateTest, AnAnswerNobodyAskedForIsIgnoredAndAnUnknownAccountRefused) {
  const AccountId id = add(false);
  a.drive(kStart);
  settle(kStart);
  const size_t events = log.size();
  EXPECT_TRUE(
      a.location_commands().looked_up(id, "elsewhere.example", core::DnsAnswer::of({a_record("192.0.2.99")}), kStart));
  settle(kStart);
  EXPECT_EQ(log.size(), events);
  EXPECT_FALSE(a.account(id)->destination);

  auto refused = a.location_commands().looked_up(id + 1, "_sip._udp.example.test", core::DnsAnswer::nothing(), kStart);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().get<error::NoSuchAccount>());
}

TEST_F(LocateTest, ANewAnswerKeepsTheAddressInUseOrMovesTheRegisterWhenItIsGone) {
  dns.entries = two_servers(60);
  const AccountId id = add(true);
  ASSERT_TRUE(send_register(a, id, false, kStart));
  settle(kStart);
  auto first = sent_to("REGISTER ");
  ASSERT_EQ(first.size(), 1u);
  // The 3600 seconds granted reach far past the 120 this test covers, so no ordinary refresh adds
  // a REGISTER to those counted below.
  datagram(reply_to(first[0].second, "200 OK", "Contact: " + *field(first[0].second, "Contact") + ";expires=3600\r\n"),
           kStart, kFirst);
  settle(kStart);
  ASSERT_EQ(a.registration_commands().registration_state(id), static_cast<uint8_t>(RegistrationState::Registered));

  // The first server moves to second place behind a new one: still in use.
  dns.entries = {srv_answer({srv_record(10, 5072, "three.example.test", 60), srv_record(20, 5070, "one.example.test", 60)}),
                 a_answer("three.example.test", "192.0.2.3", 60), a_answer("one.example.test", "192.0.2.1", 60)};
  Instant now = kStart + Duration::from_secs(60);
  a.handle_timeout(now);
  settle(now);
  ASSERT_EQ(all<event::Located>().size(), 2u);
  EXPECT_EQ(all<event::Located>()[1].targets, (std::vector<SocketAddress>{kFirst, kThird}));
  EXPECT_TRUE(sent_to("REGISTER ").empty());

  // Now it is gone: the REGISTER goes to the new first.
  dns.entries = {srv_answer({srv_record(10, 5071, "two.example.test", 60), srv_record(20, 5072, "three.example.test", 60)}),
                 a_answer("two.example.test", "192.0.2.2", 60), a_answer("three.example.test", "192.0.2.3", 60)};
  now = now + Duration::from_secs(60);
  a.handle_timeout(now);
  settle(now);
  ASSERT_EQ(all<event::Located>().size(), 3u);
  EXPECT_EQ(all<event::Located>()[2].targets, (std::vector<SocketAddress>{kSecond, kThird}));
  auto registers = sent_to("REGISTER ");
  ASSERT_EQ(registers.size(), 1u);
  EXPECT_EQ(registers[0].first, kSecond);
}

// A stand-in out-of-dialog usage: one MESSAGE of a located account, owned
// through the agent's MESSAGE index.
struct FailoverTest : LocateTest {
  static constexpr MessageHandle kMessage = 7;
  AccountId id = 0;
  core::TransactionId first_try;
  std::string first_text;

  // Sends the MESSAGE through the endpoint itself and enters its transaction in the index by hand
  // under a made-up handle. Locating comes first, because a failover needs the second target from
  // that answer. Reading the MESSAGE with sent_to also empties the transmit queue, so the tests
  // later see only what is sent after set-up.
  void SetUp() override {
    LocateTest::SetUp();
    dns.entries = two_servers();
    id = add(false);
    a.drive(kStart);
    settle(kStart);
    ASSERT_EQ(a.account(id)->destination, kFirst);
    core::RequestTemplate t(core::Method(core::Method::Tag::Message), *core::Uri::parse("sip:bob@example.test"), 1,
                            kFirst);
    t.to("<sip:bob@example.test>").from("<sip:alice@example.com>");
    auto sent = a.endpoint().send_request(t, kStart);
    ASSERT_TRUE(sent);
    first_try = core::TransactionId(*sent);
    AgentInternals::messages(a).transactions().insert_or_assign(first_try, kMessage);
    auto out = sent_to("MESSAGE ");
    ASSERT_EQ(out.size(), 1u);
    first_text = out[0].second;
  }
  // Searches by handle, because the key is the transaction and changes when the request moves to
  // another server. Empty when the handle is not in the index.
  std::optional<core::TransactionId> message_key() {
    for (const auto& [key, message] : AgentInternals::messages(a).transactions())
      if (message == kMessage) return key;
    return std::nullopt;
  }
};

TEST_F(FailoverTest, A503MovesTheRequestToTheNextServerAndItsOwnerWithIt) {
  datagram(reply_to(first_text, "503 Service Unavailable"), kStart, kFirst);
  settle(kStart);
  auto resent = sent_to("MESSAGE ");
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0].first, kSecond);
  // The resend is the same request in a new client transaction: the CSeq stays, while the Via,
  // which carries the branch, changes.
  EXPECT_EQ(field(resent[0].second, "CSeq"), field(first_text, "CSeq"));
  EXPECT_NE(field(resent[0].second, "Via"), field(first_text, "Via"));
  ASSERT_EQ(all<event::Located>().size(), 2u);
  // The server that failed drops to the back of the list instead of being removed, and the new
  // order is reported as a second Located.
  EXPECT_EQ(all<event::Located>()[1].targets, (std::vector<SocketAddress>{kSecond, kFirst}));
  EXPECT_EQ(a.account(id)->destination, kSecond);
  std::optional<core::TransactionId> key = message_key();
  ASSERT_TRUE(key);
  EXPECT_NE(*key, first_try);
  // The first 503 is used up by the move. With none unclaimed up to here, the match at the end of
  // the test can only be the second server's 503.
  EXPECT_EQ(first_unclaimed<ee::Response>(log), nullptr);

  // The last server's 503 goes no further: never back to the first.
  datagram(reply_to(resent[0].second, "503 Service Unavailable"), kStart, kSecond);
  settle(kStart);
  EXPECT_TRUE(sent_to("MESSAGE ").empty());
  EXPECT_EQ(all<event::Located>().size(), 2u);
  EXPECT_EQ(a.account(id)->destination, kSecond);
  EXPECT_NE(first_unclaimed<ee::Response>(log), nullptr);
}

TEST_F(FailoverTest, ARefusedRequestStaysWithItsOwner) {
  auto parsed = core::RawMessage::from_bytes(Bytes(first_text.begin(), first_text.end()));
  ASSERT_TRUE(parsed);
  // The sent text, parsed back, is held under its transaction with the hop it took; the refusal is
  // then pushed straight into the endpoint's events for drive to pick up.
  core::inside(a.endpoint()).failover().hold(first_try, *parsed, core::Hop{kFirst, std::nullopt, 1, core::Transport::Udp});
  core::inside(a.endpoint())
      .push_event(ee::RequestFailed{core::NonInviteClientHandle{first_try.index, first_try.generation},
                                    core::RequestFailure::Refused});
  a.drive(kStart);
  settle(kStart);
  EXPECT_TRUE(sent_to("MESSAGE ").empty());
  // The one Located is from set-up. A second target was there to try, but a refusal must not use
  // it, so the index key and the destination stay as they were.
  EXPECT_EQ(all<event::Located>().size(), 1u);
  EXPECT_EQ(message_key(), first_try);
  EXPECT_EQ(a.account(id)->destination, kFirst);
  EXPECT_NE(first_unclaimed<ee::RequestFailed>(log), nullptr);
}

}  // namespace
}  // namespace tovrek::ua
