// Server probes on virtual time: where the OPTIONS goes and what it
// carries, its refusals, its time-out, and a located server's 503, which
// the probe reports instead of moving on.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "locate_fixture.hpp"
#include "testing/agent_internals.hpp"
#include "tovrek-core/tests/endpoint/endpoint_access.hpp"
#include "tovrek-ua/probe/probe_usage.hpp"
#include "tovrek-ua/probe/probe_commands.hpp"

namespace tovrek::ua {
namespace {

using namespace testing;
namespace ee = core::endpoint_event;

struct ProbeTest : LocateTest {
  // A trunk: a fixed server and no registrar.
  AccountId trunk() {
    AccountConfig c = plain_account();
    c.destination = far;
    c.transport = 1;
    return a.add_account(std::move(c));
  }
  std::vector<event::ServerProbed> probed() {
    settle(kStart);
    return all<event::ServerProbed>();
  }
};

TEST_F(ProbeTest, ATrunkIsProbedAtItsAddressOfRecordWithoutCredentials) {
  AccountConfig c = plain_account().set_credentials(core::Credentials(as_bytes("alice"), as_bytes("secret")));
  c.destination = far;
  c.transport = 1;
  const AccountId id = a.add_account(std::move(c));
  auto first = a.probe_commands().probe_server(id, kStart);
  auto second = a.probe_commands().probe_server(id, kStart);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first + 1);
  auto options = sent_to("OPTIONS ");
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0].first, far);
  EXPECT_EQ(status_line(options[0].second), "OPTIONS sip:alice@example.com SIP/2.0");
  EXPECT_EQ(field(options[0].second, "To"), "<sip:alice@example.com>");
  EXPECT_EQ(field(options[0].second, "From")->rfind("<sip:alice@example.com>;tag=", 0), 0u);
  EXPECT_FALSE(field(options[0].second, "Authorization"));
  EXPECT_NE(field(options[0].second, "Call-ID"), field(options[1].second, "Call-ID"));

  // Reported one by one.
  datagram(reply_to(options[1].second, "200 OK"), kStart + Duration::from_millis(30));
  datagram(reply_to(options[0].second, "486 Busy Here"), kStart + Duration::from_millis(50));
  auto outcomes = probed();
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].probe, *second);
  EXPECT_EQ(outcomes[0].account, id);
  const auto* answered = std::get_if<probe_outcome::Answered>(&outcomes[0].outcome);
  ASSERT_NE(answered, nullptr);
  EXPECT_EQ(answered->status.code(), 200);
  EXPECT_EQ(answered->round_trip, Duration::from_millis(30));
  EXPECT_EQ(outcomes[1].probe, *first);
  EXPECT_EQ(std::get<probe_outcome::Answered>(outcomes[1].outcome).status.code(), 486);
}

TEST_F(ProbeTest, AnUnknownOrUnlocatedAccountIsRefused) {
  auto unknown = a.probe_commands().probe_server(42, kStart);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().get<error::NoSuchAccount>());

  const AccountId id = add(false);
  auto unlocated = a.probe_commands().probe_server(id, kStart);
  ASSERT_FALSE(unlocated);
  EXPECT_TRUE(unlocated.error().get<error::NotLocated>());
  EXPECT_EQ(to_string(unlocated.error()),
            "the account's server has not been located yet: no DNS answer has named an address");
  EXPECT_TRUE(sent_to("OPTIONS ").empty());
}

TEST_F(ProbeTest, SilenceTimesOutAfterSixtyFourTimesT1) {
  const AccountId id = trunk();
  auto probe = a.probe_commands().probe_server(id, kStart);
  ASSERT_TRUE(probe);
  const Instant gives_up = kStart + a.transaction_timeout();
  for (Instant t = kStart; t < gives_up; t = t + Duration::from_millis(500)) a.handle_timeout(t);
  EXPECT_TRUE(probed().empty());
  a.handle_timeout(gives_up);
  auto outcomes = probed();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<probe_outcome::TimedOut>(outcomes[0].outcome));
  EXPECT_TRUE(AgentInternals::probes(a).table().empty());
}

TEST_F(ProbeTest, ALocatedServersServiceUnavailableIsTheProbesAnswer) {
  dns.entries = two_servers();
  const AccountId id = add(true);
  a.drive(kStart);  // a registering account is located by its REGISTER, not by the pump
  ASSERT_TRUE(send_register(a, id, false, kStart));
  settle(kStart);
  (void)sent();
  auto probe = a.probe_commands().probe_server(id, kStart);
  ASSERT_TRUE(probe);
  auto options = sent_to("OPTIONS ");
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options[0].first, kFirst);
  EXPECT_EQ(status_line(options[0].second), "OPTIONS sip:example.test SIP/2.0");

  datagram(reply_to(options[0].second, "503 Service Unavailable"), kStart, kFirst);
  auto outcomes = probed();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(std::get<probe_outcome::Answered>(outcomes[0].outcome).status.code(), 503);
  EXPECT_TRUE(sent_to("OPTIONS ").empty());
  EXPECT_EQ(all<event::Located>().size(), 1u);
  EXPECT_EQ(a.account(id)->destination, kFirst);
}

TEST_F(ProbeTest, AChallengeIsTheAnswerAndItsHeldRetryIsDropped) {
  AccountConfig c = plain_account().set_credentials(core::Credentials(as_bytes("alice"), as_bytes("secret")));
  c.destination = far;
  c.transport = 1;
  const AccountId id = a.add_account(std::move(c));
  auto probe = a.probe_commands().probe_server(id, kStart);
  ASSERT_TRUE(probe);
  const core::TransactionId sent_on = AgentInternals::probes(a).transactions().begin()->first;
  auto options = sent_to("OPTIONS ");
  ASSERT_EQ(options.size(), 1u);
  datagram(reply_to(options[0].second, "401 Unauthorized",
                    "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\"\r\n"));
  auto outcomes = probed();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(std::get<probe_outcome::Answered>(outcomes[0].outcome).status.code(), 401);
  EXPECT_TRUE(sent_to("OPTIONS ").empty());
  EXPECT_EQ(first_unclaimed<ee::Challenged>(log), nullptr);
  EXPECT_FALSE(a.endpoint().take_pending_challenge(sent_on));
  EXPECT_TRUE(AgentInternals::probes(a).declined().empty());
}

struct FailureCase {
  core::RequestFailure reason;
  bool transport_failed;  // else timed out
};

class ProbeFailure : public ProbeTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ProbeFailure, ARequestFailureIsATimeOutUnlessTheTransportFailed) {
  const AccountId id = trunk();
  auto probe = a.probe_commands().probe_server(id, kStart);
  ASSERT_TRUE(probe);
  const core::TransactionId sent_on = AgentInternals::probes(a).transactions().begin()->first;
  core::inside(a.endpoint())
      .push_event(ee::RequestFailed{core::NonInviteClientHandle{sent_on.index, sent_on.generation}, GetParam().reason});
  a.drive(kStart);
  auto outcomes = probed();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].probe, *probe);
  EXPECT_EQ(std::holds_alternative<probe_outcome::TransportFailed>(outcomes[0].outcome), GetParam().transport_failed);
  EXPECT_EQ(std::holds_alternative<probe_outcome::TimedOut>(outcomes[0].outcome), !GetParam().transport_failed);
}

INSTANTIATE_TEST_SUITE_P(Reasons, ProbeFailure,
                         ::testing::Values(FailureCase{core::RequestFailure::Timeout, false},
                                           FailureCase{core::RequestFailure::TransportFailed, true},
                                           FailureCase{core::RequestFailure::Refused, false}));

}  // namespace
}  // namespace tovrek::ua
