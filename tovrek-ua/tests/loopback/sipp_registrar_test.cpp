// SIPp as a scripted registrar: it checks the REGISTERs the agent sends
// (each check fails its scenario when the bytes do not match) and answers
// with the statuses a registrar gives; the agent's events say what it made
// of them.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "testing/agent_internals.hpp"
#include "testing/loopback/agent_host.hpp"
#include "testing/peers/sipp.hpp"
#include "testing/sockets.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/registration/records.hpp"
#include "tovrek-ua/registration/registration_commands.hpp"

namespace tovrek::ua {
using tovrek::ua::testing::AgentInternals;
namespace {

using namespace tovrek::testing;

struct Check {
  std::string header;  // "Contact:", or "" for the whole message
  std::string regexp;  // POSIX extended, XML-escaped
};

// One REGISTER SIPp waits for, what it checks in it and what it answers.
struct Step {
  // All of them have to match. An empty list takes any REGISTER, as in the cases that are only
  // about the answer.
  std::vector<Check> checks;
  std::string status_line;  // "200 OK"
  std::string extra;        // further header lines, each ending in "\n"
};

// Turns each step into a recv with its checks and a send with its answer, in the given order. SIPp
// moves on only when the REGISTER of the current step has come and matched.
std::string registrar_scenario(const std::vector<Step>& steps) {
  std::string out = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"registrar\">\n";
  // Counts through all steps and does not restart, so that each check gets a variable of its own.
  // Steps with three and two checks use m0 to m2, then m3 and m4.
  int n = 0;
  for (const Step& s : steps) {
    out += "  <recv request=\"REGISTER\"><action>\n";
    for (const Check& c : s.checks) {
      out += "    <ereg regexp=\"" + c.regexp + "\" check_it=\"true\" assign_to=\"m" + std::to_string(n++) + "\" ";
      out += c.header.empty() ? "search_in=\"msg\"/>\n" : "search_in=\"hdr\" header=\"" + c.header + "\"/>\n";
    }
    out += "  </action></recv>\n";
    // `extra` is put straight before Content-Length, which is why each of its lines must bring its
    // own line end: without it two headers would run together.
    out += "  <send><![CDATA[\nSIP/2.0 " + s.status_line + "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]reg\n"
           "[last_Call-ID:]\n[last_CSeq:]\n" + s.extra + "Content-Length: 0\n\n]]></send>\n";
  }
  // SIPp rejects a scenario with variables that are set and not used, and this element counts as
  // their use. For three checks it lists "m0,m1,m2"; without checks there is nothing to list and
  // it is left out.
  if (n > 0) {
    out += "  <Reference variables=\"";
    for (int i = 0; i < n; ++i) out += (i ? ",m" : "m") + std::to_string(i);
    out += "\"/>\n";
  }
  out += "</scenario>\n";
  return out;
}

// `configure` may be null, which leaves the account as the test sets it up. `expect` is called
// without a test for null, so each case has to give one.
struct RegistrarCase {
  std::string name;
  std::function<void(AccountConfig&)> configure;
  std::vector<Step> steps;
  bool unregister_after_registered = false;
  // What the agent's events and record must show once SIPp is done.
  std::function<void(Agent&, AccountId, const std::vector<Event>&, const AgentHost&)> expect;
};

// GoogleTest finds this by the type's namespace and prints the case by its name; otherwise it
// would print the bytes of the struct.
void PrintTo(const RegistrarCase& c, std::ostream* os) { *os << c.name; }

Agent sipp_agent() {
  std::array<uint8_t, 32> entropy{};
  entropy[0] = 5;
  return std::move(*Agent::create(unhurried_endpoint(), ByteSpan(entropy.data(), entropy.size())));
}

// Returns copies in the order of the events, so the result does not depend on the list it was read
// from.
template <class T>
std::vector<T> registrar_all_of(const std::vector<Event>& events) {
  std::vector<T> out;
  for (const Event& e : events)
    if (const auto* t = e.get<T>()) out.push_back(*t);
  return out;
}

// In the order they were sent: index 0 is the first REGISTER, and index 1 the removal in the case
// that unregisters.
std::vector<std::string> sent_registers(const AgentHost& host) {
  std::vector<std::string> out;
  for (size_t i : host.sent_with("REGISTER ")) out.emplace_back(host.sent_text(i));
  return out;
}

// The lines of `message` that begin with `name`.
std::vector<std::string> lines_named(const std::string& message, std::string_view name) {
  std::vector<std::string> out;
  // Searching for the line break together with the name finds headers only at the start of a line.
  // In "A\r\nVia: x\r\nVia: y\r\n" the first match is at 1 and the next break at 9, so 9 - 1 - 2 =
  // 6 characters are taken, "Via: x". The search goes on from at + 2 and not from the end of the
  // line, because the break that ends this line also begins the next match.
  for (size_t at = message.find("\r\n" + std::string(name)); at != std::string::npos;
       at = message.find("\r\n" + std::string(name), at + 2))
    out.push_back(message.substr(at + 2, message.find("\r\n", at + 2) - at - 2));
  return out;
}

class SippRegistrar : public ::testing::TestWithParam<RegistrarCase> {};

// Runs one case from start to end: SIPp plays the steps and checks the bytes, and then the case's
// `expect` looks at what the agent reported.
TEST_P(SippRegistrar, TheAgentRegistersAsScripted) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  const RegistrarCase& c = GetParam();
  Agent agent = sipp_agent();
  AgentHost host(agent);
  Sipp sipp(registrar_scenario(c.steps), free_udp_port());
  ASSERT_TRUE(sipp.started());
  ASSERT_TRUE(sipp.wait_ready()) << sipp.output();

  AccountConfig config(*core::Uri::parse("sip:alice@example.com"),
                       *core::Uri::parse("sip:alice@127.0.0.1:" + std::to_string(host.local().port())));
  // The registrar is the domain the REGISTER is addressed to, while the destination below sends it
  // to SIPp.
  config.registrar = *core::Uri::parse("sip:example.com");
  config.destination = SocketAddress(IpAddress::v4({127, 0, 0, 1}), sipp.port());
  config.transport = 1;
  // After the defaults, so that a case can override them, and before the config is moved into the
  // agent.
  if (c.configure) c.configure(config);
  const AccountId id = agent.add_account(std::move(config));
  UsageContext ctx = agent.context();
  // The third argument tells the two uses apart: false registers, and true, further down, removes
  // the binding.
  ASSERT_TRUE(AgentInternals::registrations(agent).send_register(ctx, id, false, host.now()));

  // Keeps the removal to one request, as the condition below is run again and again while the host
  // waits.
  bool unregistering = false;
  int status = -1;
  // More than a test: in the case that unregisters, it also sends the removal as soon as a
  // Registered event is seen. SIPp cannot have ended before that, for its second step is still
  // waiting for this REGISTER. The end also needs an agent with no pending events, or the last
  // ones would be missing from the list that `expect` gets.
  auto done = [&] {
    if (c.unregister_after_registered && !unregistering &&
        !registrar_all_of<event::Registered>(host.events()).empty()) {
      unregistering = true;
      EXPECT_TRUE(AgentInternals::registrations(agent).send_register(ctx, id, true, host.now()));
    }
    // SIPp can end before its last answer was read: the REGISTER in flight
    // has to be done too.
    return sipp.ended(status) && !AgentInternals::registrations(agent).table().at(id).in_flight &&
           agent.pending_events() == 0;
  };
  ASSERT_TRUE(host.run_until(done, std::chrono::seconds(15))) << sipp.output();
  EXPECT_EQ(status, 0) << sipp.output();
  c.expect(agent, id, host.events(), host);
}

// Escaped twice, for C++ and for XML, so &lt; and &quot; stand for the signs themselves. The push
// id a=b/c is expected as a%3Db/c: the equals sign has to be escaped inside a URI parameter and
// the slash may stay. The $ allows nothing after +sip.pnsreg.
const std::string kPushContact =
    "&lt;sip:alice@127\\.0\\.0\\.1:[0-9]+;pn-provider=apns;pn-param=TEAM\\.app;pn-prid=a%3Db/c&gt;"
    ";\\+sip\\.instance=&quot;&lt;urn:uuid:1&gt;&quot;;\\+sip\\.pnsreg$";
// As above but without pn-prid: pn-param is followed at once by the closing bracket, so a removal
// that still carried the id would not match.
const std::string kRemovalContact =
    "&lt;sip:alice@127\\.0\\.0\\.1:[0-9]+;pn-provider=apns;pn-param=TEAM\\.app&gt;"
    ";\\+sip\\.instance=&quot;&lt;urn:uuid:1&gt;&quot;;\\+sip\\.pnsreg$";

// Wants exactly one failure event, so a second report of the same failure shows up too. An ASSERT
// here leaves only this function: a caller that goes on to index the events has to check for
// itself that there are some.
void expect_failure(const std::vector<Event>& events, RegistrationFailure reason, uint16_t status) {
  auto failed = registrar_all_of<event::RegistrationFailed>(events);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].reason, reason);
  EXPECT_EQ(failed[0].status, core::StatusCode(status));
}

INSTANTIATE_TEST_SUITE_P(
    Registrar, SippRegistrar,
    ::testing::Values(
        RegistrarCase{"PushInstanceAndRemoval",
             [](AccountConfig& c) {
               // The id holds an equals sign on purpose, to see it escaped in the Contact.
               PushConfig push = PushConfig("apns", "a=b/c").with_param("TEAM.app");
               // The expected Contacts end in +sip.pnsreg, the tag with which a client says that
               // it can refresh its registration without being woken by a push.
               push.wakes_itself = true;
               c = std::move(c).set_push(push).set_instance_id("urn:uuid:1");
               // Two entries with the same name, to see them written as a single header line in
               // the given order and with their case kept.
               c.headers = {{"Supported", "timer, 100rel"}, {"Supported", "GRUU"}};
             },
             {Step{{{"Contact:", kPushContact}, {"Supported:", "^ ?timer, 100rel, GRUU$"}, {"", "Expires: 3600"}},
                   "200 OK",
                   ""},
              Step{{{"Contact:", kRemovalContact}, {"", "Expires: 0[^0-9]"}}, "200 OK", ""}},
             true,
             [](Agent& a, AccountId id, const std::vector<Event>& events, const AgentHost& host) {
               EXPECT_EQ(registrar_all_of<event::Registered>(events).size(), 1u);
               EXPECT_EQ(registrar_all_of<event::Unregistered>(events).size(), 1u);
               EXPECT_EQ(a.registration_commands().registration_state(id), 6);
               std::vector<std::string> registers = sent_registers(host);
               ASSERT_EQ(registers.size(), 2u);
               const std::string port = std::to_string(host.local().port());
               // SIPp's pattern takes any port; here the line is compared whole, with the port the
               // host is really bound to.
               EXPECT_EQ(lines_named(registers[0], "Contact: "),
                         std::vector<std::string>{"Contact: <sip:alice@127.0.0.1:" + port +
                                                  ";pn-provider=apns;pn-param=TEAM.app;pn-prid=a%3Db/c>"
                                                  ";+sip.instance=\"<urn:uuid:1>\";+sip.pnsreg"});
               EXPECT_EQ(lines_named(registers[0], "Supported: "),
                         std::vector<std::string>{"Supported: timer, 100rel, GRUU"});
               EXPECT_EQ(lines_named(registers[1], "Contact: "),
                         std::vector<std::string>{"Contact: <sip:alice@127.0.0.1:" + port +
                                                  ";pn-provider=apns;pn-param=TEAM.app>"
                                                  ";+sip.instance=\"<urn:uuid:1>\";+sip.pnsreg"});
               // Compared as a whole line, so a longer number that begins with 0 would not pass.
               EXPECT_EQ(lines_named(registers[1], "Expires: "), std::vector<std::string>{"Expires: 0"});
             }},
        RegistrarCase{"MinExpiresOnce",
             nullptr,
             {Step{{{"", "Expires: 3600"}}, "423 Interval Too Brief", "Min-Expires: 1800\n"},
              Step{{{"", "Expires: 1800"}, {"", "CSeq: 2 REGISTER"}}, "423 Interval Too Brief", "Min-Expires: 1800\n"}},
             false,
             [](Agent& a, AccountId id, const std::vector<Event>& events, const AgentHost&) {
               // The agent asks for 3600, is told 1800 and asks again with that value and CSeq 2.
               // The second 423 ends the attempt, and it is the only one reported: after the first
               // there must be no failure event.
               expect_failure(events, RegistrationFailure::Rejected, 423);
               EXPECT_EQ(a.registration_commands().registration_state(id), 7);
             }},
        RegistrarCase{"Redirected",
             nullptr,
             {Step{{}, "302 Moved Temporarily", "Contact: <sip:alice@127.0.0.2>\n"}},
             false,
             [](Agent& a, AccountId id, const std::vector<Event>& events, const AgentHost&) {
               // The Contact of the 302 is not tried: the agent reports the redirect as a failure
               // and leaves it at that.
               expect_failure(events, RegistrationFailure::Redirected, 302);
               EXPECT_EQ(a.registration_commands().registration_state(id), 7);
             }},
        RegistrarCase{"Forbidden",
             nullptr,
             {Step{{}, "403 Forbidden", ""}},
             false,
             [](Agent& a, AccountId id, const std::vector<Event>& events, const AgentHost&) {
               expect_failure(events, RegistrationFailure::Rejected, 403);
               EXPECT_EQ(a.registration_commands().registration_state(id), 7);
             }},
        RegistrarCase{"RetryAfter",
             nullptr,
             {Step{{}, "503 Service Unavailable", "Retry-After: 3000\n"}},
             false,
             [](Agent& a, AccountId id, const std::vector<Event>& events, const AgentHost&) {
               // A 503 is reported as Unreachable, unlike the 403 and 423, which count as
               // Rejected.
               expect_failure(events, RegistrationFailure::Unreachable, 503);
               auto failed = registrar_all_of<event::RegistrationFailed>(events);
               // Needed although expect_failure has checked the count, because its ASSERT does not
               // end this function.
               ASSERT_FALSE(failed.empty());
               EXPECT_EQ(failed[0].retry_in, Duration::from_secs(3000));
               // State 5 and not the 7 of the cases that give up: here a next attempt is set,
               // which the line below confirms.
               EXPECT_EQ(a.registration_commands().registration_state(id), 5);
               ASSERT_TRUE(AgentInternals::registrations(a).next_at(id));
             }},
        RegistrarCase{"NineServiceRoutes",
             nullptr,
             {Step{{},
                   "200 OK",
                   "Service-Route: <sip:p1.example.com;lr>\nService-Route: <sip:p2.example.com;lr>\n"
                   "Service-Route: <sip:p3.example.com;lr>\nService-Route: <sip:p4.example.com;lr>\n"
                   "Service-Route: <sip:p5.example.com;lr>\nService-Route: <sip:p6.example.com;lr>\n"
                   "Service-Route: <sip:p7.example.com;lr>\nService-Route: <sip:p8.example.com;lr>\n"
                   "Service-Route: <sip:p9.example.com;lr>\nExpires: 600\n"}},
             false,
             [](Agent& a, AccountId id, const std::vector<Event>& events, const AgentHost&) {
               auto registered = registrar_all_of<event::Registered>(events);
               ASSERT_EQ(registered.size(), 1u);
               // The nine routes are dropped as a whole and not cut down to a shorter list, while
               // the registration itself still succeeds.
               EXPECT_TRUE(registered[0].info.service_route.empty());
               // The same relation as for a subscription: 600 seconds granted, refresh after 510.
               EXPECT_EQ(registered[0].refresh_in, Duration::from_secs(510));
               // The decisions are looked up by Call-ID, so the one of this account's REGISTER is
               // taken from its registration record.
               const auto* rec =
                   a.endpoint().decisions().find(*AgentInternals::registrations(a).table().at(id).call_id);
               ASSERT_NE(rec, nullptr);
               bool ignored = false;
               // Looks through all decisions of that Call-ID, since others may have been noted
               // before or after the one wanted.
               for (const core::Decision& d : rec->decisions())
                 ignored = ignored || d.reason == core::DecisionReason::RegistrationServiceRouteIgnored;
               EXPECT_TRUE(ignored);
               // Pins the text form as well, so that a changed string is noticed here.
               EXPECT_EQ(core::reason_text(core::DecisionReason::RegistrationServiceRouteIgnored),
                         "registration.service_route.ignored");
             }}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tovrek::ua
