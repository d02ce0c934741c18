// Located servers played by SIPp: two registrars on two loopback ports that
// the host's lookup table names in one SRV answer, and SIPp as the server a
// probe asks. The host answers every LookupWanted from its table.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "testing/agent_internals.hpp"
#include "testing/loopback/agent_host.hpp"
#include "testing/peers/sipp.hpp"
#include "testing/peers/sipp_scenario.hpp"
#include "testing/sockets.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek-ua/call/request.hpp"
#include "tovrek-ua/locate/locate_usage.hpp"
#include "tovrek-ua/locate/records.hpp"
#include "tovrek-ua/registration/registration_usage.hpp"
#include "tovrek-ua/message/message_commands.hpp"
#include "tovrek-ua/probe/probe_commands.hpp"
#include "tovrek-ua/tests/lookup_table.hpp"
#include "tovrek-ua/tests/pump_fixture.hpp"

namespace tovrek::ua {
using tovrek::ua::testing::AgentInternals;
namespace {

using namespace tovrek::testing;
using ua::testing::LookupTable;
using ua::testing::field;

namespace sc = tovrek::testing::scenario;

// A server answering one request of `method` with `status`.
std::string one_answer(std::string_view method, std::string_view status, std::string_view extra = {},
                       bool trying_first = false, bool own_contact = true) {
  // Steps run in the order they are appended. Text in `extra` is header lines, each ending in its
  // own newline.
  std::string steps = sc::recv(method);
  // A 100 creates no dialog, so it goes without tag and Contact; the final answer follows at once.
  if (trying_first) steps += sc::send(sc::Reply{.status = "100 Trying", .tag = false, .contact = false});
  // With own_contact false the reply leaves out SIPp's Contact, which lets `extra` supply the only
  // one, as the REGISTER 200 needs.
  steps += sc::send(sc::Reply{.status = status, .contact = own_contact, .extra = extra});
  return sc::file(method, steps);
}

// Shared setup for the tests below. A test calls servers() first, since that fixes the ports and
// fills the lookup table, then adds an account, starts a request and calls run() until the event
// it waits for appears. Results are read from the host's two records: its events and the messages
// it sent. Member order matters, because host is built from agent and must be destroyed before it.
struct SippLocate : ::testing::Test {
  // The lambda runs in place, so the agent exists before host is initialised; fixed entropy gives
  // every test the same starting bytes.
  Agent agent = [] {
    std::array<uint8_t, 32> entropy{};
    entropy[0] = 11;
    return std::move(*Agent::create(core::EndpointConfig{}, ByteSpan(entropy.data(), entropy.size())));
  }();
  AgentHost host{agent};
  LookupTable dns;
  // Picked here; each becomes its SIPp's own port once that one is ready.
  uint16_t first_port = free_udp_port();
  uint16_t second_port = free_udp_port();
  // Empty until servers() runs, because a scenario is known only inside a test and constructing a
  // Sipp starts it.
  std::optional<Sipp> first, second;

  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so the bodies need no check of their
    // own.
    if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  }
  void servers(const std::string& first_scenario, const std::optional<std::string>& second_scenario) {
    first.emplace(first_scenario, first_port);
    ASSERT_TRUE(first->wait_ready());
    // Stored before the table is built, so the SRV record and at(first_port) name the port SIPp
    // really took.
    first_port = first->port();
    if (second_scenario) {
      second.emplace(*second_scenario, second_port);
      ASSERT_TRUE(second->wait_ready());
      second_port = second->port();
    }
    dns.entries = {{"_sip._udp.example.test", RecordType::Srv,
                    core::DnsAnswer::of({ua::testing::srv_record(10, first_port, "one.example.test"),
                                         ua::testing::srv_record(20, second_port, "two.example.test")})},
                   {"one.example.test", RecordType::A, core::DnsAnswer::of({ua::testing::a_record("127.0.0.1")})},
                   {"two.example.test", RecordType::A, core::DnsAnswer::of({ua::testing::a_record("127.0.0.1")})}};
  }
  AccountId account(bool registers) {
    AccountConfig c(*core::Uri::parse("sip:alice@example.test"),
                    *core::Uri::parse("sip:alice@" + to_string(host.local())));
    // A bare name without port or address, so under RFC 3263 the server has to be found through
    // the SRV record in the table.
    c = std::move(c).set_server_uri(*core::Uri::parse("sip:example.test"));
    c.transport = 1;
    if (registers) c.registrar = *core::Uri::parse("sip:example.test");
    // Credentials it could answer a challenge with: a probe never does.
    c = std::move(c).set_credentials(core::Credentials(as_bytes("alice"), as_bytes("secret")));
    return agent.add_account(std::move(c));
  }
  // Runs the host, answering lookups, until `done` holds.
  bool run(const std::function<bool()>& done) {
    // Lookups are answered inside the condition, ahead of done(), so each check also moves
    // locating forward. Without this the agent would wait for its answers until the 15 seconds ran
    // out.
    return host.run_until(
        [&] {
          dns.answer_new(agent, host.events(), host.now());
          return done();
        },
        std::chrono::seconds(15));
  }
  // Copies every T the host has recorded since the test began, in order. Index 0 is therefore the
  // first such event, and a size check covers the whole test, not just the last run().
  template <class T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const Event& e : host.events())
      if (const T* t = e.get<T>()) out.push_back(*t);
    return out;
  }
  SocketAddress at(uint16_t port) const { return SocketAddress(*IpAddress::parse("127.0.0.1"), port); }
  // stoul stops at the first character that is not a digit, so "2 REGISTER" gives 2. The header
  // must be present, as the optional is dereferenced unchecked.
  uint32_t cseq_of(size_t sent) const {
    return static_cast<uint32_t>(std::stoul(*field(std::string(host.sent_text(sent)), "CSeq")));
  }
};

// The first registrar answers 503 and the second accepts, echoing the agent's Contact with
// expires=600. One send_register call must therefore put two REGISTERs on the wire and end in
// Registered.
TEST_F(SippLocate, TheFirstRegistrarsServiceUnavailableMovesTheRegisterToTheSecond) {
  servers(one_answer("REGISTER", "503 Service Unavailable"),
          one_answer("REGISTER", "200 OK", "[last_Contact:];expires=600\n", false, false));
  const AccountId id = account(true);
  UsageContext ctx = agent.context();
  ASSERT_TRUE(AgentInternals::registrations(agent).send_register(ctx, id, false, host.now()));
  ASSERT_TRUE(run([&] { return !all<event::Registered>().empty(); })) << first->output() << second->output();

  std::vector<size_t> registers = host.sent_with("REGISTER ");
  ASSERT_EQ(registers.size(), 2u);
  // The second REGISTER is a new request to the registrar, so its CSeq goes up by one.
  EXPECT_EQ(cseq_of(registers[1]), cseq_of(registers[0]) + 1);
  auto located = all<event::Located>();
  ASSERT_EQ(located.size(), 2u);
  EXPECT_EQ(located[0].targets, (std::vector<SocketAddress>{at(first_port), at(second_port)}));
  // The refusing server moves to the back of the list: {first, second} becomes {second, first},
  // and the account's destination follows the new head.
  EXPECT_EQ(located[1].targets, (std::vector<SocketAddress>{at(second_port), at(first_port)}));
  EXPECT_EQ(agent.account(id)->destination, at(second_port));
}

// Both registrars refuse, so no target is left to move to. The failure must then surface as an
// event with a retry time, and the located targets must be dropped.
TEST_F(SippLocate, TheLastRegistrarsServiceUnavailableBacksOffAndLocatesAgain) {
  servers(one_answer("REGISTER", "503 Service Unavailable"),
          one_answer("REGISTER", "503 Service Unavailable", "Retry-After: 900\n"));
  const AccountId id = account(true);
  UsageContext ctx = agent.context();
  ASSERT_TRUE(AgentInternals::registrations(agent).send_register(ctx, id, false, host.now()));
  ASSERT_TRUE(run([&] { return !all<event::RegistrationFailed>().empty(); })) << first->output() << second->output();
  EXPECT_EQ(host.sent_with("REGISTER ").size(), 2u);
  const auto failed = all<event::RegistrationFailed>();
  ASSERT_TRUE(failed[0].retry_in);
  // Retry-After is a lower bound here: the wait may be longer than 900 seconds, never shorter.
  EXPECT_GE(*failed[0].retry_in, Duration::from_secs(900));
  EXPECT_TRUE(AgentInternals::locations(agent).table().at(id).targets.empty());

  // The retry asks the host again before it sends anything.
  const std::optional<Instant> retry = AgentInternals::registrations(agent).next_at(id);
  ASSERT_TRUE(retry);
  // Passing the retry instant as the current time jumps over the wait of 900 seconds or more. The
  // agent is called directly, not through run(), so the lookup stays unanswered and its event is
  // still there to pop.
  agent.handle_timeout(*retry);
  std::vector<event::LookupWanted> asked;
  while (auto e = agent.pop_event())
    if (const auto* w = e->get<event::LookupWanted>()) asked.push_back(*w);
  // Only the SRV question is expected; the A questions depend on the names its answer would bring.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query, (Query{"_sip._udp.example.test", RecordType::Srv}));
}

TEST_F(SippLocate, AMessageRefusedAsUnavailableByTheFirstServerIsTakenByTheSecond) {
  servers(one_answer("MESSAGE", "503 Service Unavailable"), one_answer("MESSAGE", "202 Accepted"));
  const AccountId id = account(false);
  agent.drive(host.now());  // an account that never registers is located at once
  // The message is sent only once the account has its targets, so the first attempt goes straight
  // to the first server.
  ASSERT_TRUE(run([&] { return !all<event::Located>().empty(); }));
  auto sent = agent.message_commands().send_message(id, *core::Uri::parse("sip:bob@elsewhere.test"), "text/plain",
                                                    as_bytes("hi"), host.now());
  ASSERT_TRUE(sent) << to_string(sent.error());
  ASSERT_TRUE(run([&] { return !all<event::MessageSent>().empty(); })) << first->output() << second->output();

  const auto done = all<event::MessageSent>();
  // Two MESSAGEs leave but one report arrives: the 503 is absorbed by the move, and the
  // application sees just the second server's 202.
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].message, *sent);
  EXPECT_EQ(done[0].status, core::StatusCode(202));
  std::vector<size_t> messages = host.sent_with("MESSAGE sip:bob@elsewhere.test ");
  ASSERT_EQ(messages.size(), 2u);
  auto located = all<event::Located>();
  ASSERT_EQ(located.size(), 2u);
  EXPECT_EQ(located[1].targets, (std::vector<SocketAddress>{at(second_port), at(first_port)}));
  EXPECT_EQ(agent.account(id)->destination, at(second_port));
}

TEST_F(SippLocate, ACallRefusedAsUnavailableByTheFirstServerReachesTheSecond) {
  // Both scenarios wait for an ACK, which SIP requires for a refused INVITE too. A 486 from the
  // second server ends the call without a BYE, and it differs from 503, so the reported status
  // shows which server decided.
  servers(sc::file("INVITE", sc::recv("INVITE") + sc::send(sc::Reply{.status = "503 Service Unavailable"}) +
                                 sc::recv("ACK")),
          sc::file("INVITE", sc::recv("INVITE") + sc::send(sc::Reply{.status = "486 Busy Here"}) + sc::recv("ACK")));
  const AccountId id = account(false);
  agent.drive(host.now());
  ASSERT_TRUE(run([&] { return !all<event::Located>().empty(); }));
  CallRequest request(*core::Uri::parse("sip:bob@elsewhere.test"));
  request.sdp = std::make_shared<const std::string>(
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\n");
  auto call = agent.call_commands().send_invite(id, std::move(request), host.now());
  ASSERT_TRUE(call) << to_string(call.error());
  int status = -1;
  // Waits for both, since CallEnded may come before SIPp has taken the ACK and exited, and status
  // is meaningful only after that.
  ASSERT_TRUE(run([&] { return !all<event::CallEnded>().empty() && second->ended(status); }))
      << first->output() << second->output();
  EXPECT_EQ(status, 0) << second->output();

  const auto ended = all<event::CallEnded>();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].call, *call);
  EXPECT_EQ(ended[0].status, core::StatusCode(486));
  std::vector<size_t> invites = host.sent_with("INVITE sip:bob@elsewhere.test ");
  ASSERT_EQ(invites.size(), 2u);
  // Unlike the REGISTER above, the retried INVITE keeps its CSeq, and its Call-ID as well.
  EXPECT_EQ(cseq_of(invites[1]), cseq_of(invites[0]));
  EXPECT_EQ(field(std::string(host.sent_text(invites[1])), "Call-ID"),
            field(std::string(host.sent_text(invites[0])), "Call-ID"));
  auto located = all<event::Located>();
  ASSERT_EQ(located.size(), 2u);
  EXPECT_EQ(located[1].targets, (std::vector<SocketAddress>{at(second_port), at(first_port)}));
  EXPECT_EQ(agent.account(id)->destination, at(second_port));
}

// One answer the probed server may give, and the code the report must then carry.
struct ProbeCase {
  std::string_view name;
  std::string_view status;  // the first server's answer
  std::string_view extra;
  bool trying_first;
  // The code of the final answer: with trying_first set, the 100 is not what gets reported.
  uint16_t reported;
};

// gtest finds this by argument-dependent lookup and prints the case name instead of a dump of the
// struct's bytes.
void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class SippProbe : public SippLocate, public ::testing::WithParamInterface<ProbeCase> {};

// Whatever the answer, a probe sends one OPTIONS and gives one report. Status codes that make
// other requests try again, such as 407 or 503, are simply results here.
TEST_P(SippProbe, OneOptionsAndOneReport) {
  const ProbeCase& c = GetParam();
  // No second SIPp is started, though the SRV answer still names a second port.
  servers(one_answer("OPTIONS", c.status, c.extra, c.trying_first), std::nullopt);
  const AccountId id = account(false);
  ASSERT_TRUE(run([&] { return agent.account(id)->destination.has_value(); }));
  auto probe = agent.probe_commands().probe_server(id, host.now());
  ASSERT_TRUE(probe);
  int status = -1;
  // ServerProbed can arrive before SIPp has exited, so both are awaited before its status is read.
  ASSERT_TRUE(run([&] { return !all<event::ServerProbed>().empty() && first->ended(status); })) << first->output();
  EXPECT_EQ(status, 0) << first->output();

  auto probed = all<event::ServerProbed>();
  ASSERT_EQ(probed.size(), 1u);
  EXPECT_EQ(probed[0].probe, *probe);
  EXPECT_EQ(probed[0].account, id);
  // get_if returns null for any other outcome, so this also rules out a probe that ended without
  // an answer.
  const auto* answered = std::get_if<probe_outcome::Answered>(&probed[0].outcome);
  ASSERT_NE(answered, nullptr);
  EXPECT_EQ(answered->status.code(), c.reported);
  EXPECT_GT(answered->round_trip, Duration::zero());
  std::vector<size_t> options = host.sent_with("OPTIONS ");
  ASSERT_EQ(options.size(), 1u);
  // This matters in the 407 case: the account holds credentials, yet the probe must not use them.
  EXPECT_FALSE(field(std::string(host.sent_text(options[0])), "Proxy-Authorization"));
  // Even after a 503 the destination stays on the first server, where a message or call would have
  // moved it to the second.
  EXPECT_EQ(agent.account(id)->destination, at(first_port));
}

// The lambda turns each name into the test's suffix, so names must be unique and free of spaces
// and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Answers, SippProbe,
    ::testing::Values(ProbeCase{"TryingThenOk", "200 OK", "", true, 200},
                      ProbeCase{"ProxyChallenge", "407 Proxy Authentication Required",
                                "Proxy-Authenticate: Digest realm=\"example.test\", nonce=\"abc\"\n", false, 407},
                      ProbeCase{"FirstOfTwoUnavailable", "503 Service Unavailable", "", false, 503}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tovrek::ua
