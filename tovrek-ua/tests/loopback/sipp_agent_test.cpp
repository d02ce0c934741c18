// Requests from real peers: SIPp as a UAC over UDP and over TCP (handed in
// one byte at a time), and kamailio relaying SIPp's OPTIONS with its own
// Via on top. The agent answers what it answers itself (OPTIONS, foreign
// schemes, REGISTER, unsupported requirements, unknown methods), turns an
// INVITE into an incoming call, and passes the rest up unclaimed while no
// usage takes it.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "testing/loopback/agent_host.hpp"
#include "testing/peers/kamailio.hpp"
#include "testing/peers/sipp.hpp"
#include "testing/sockets.hpp"

namespace tovrek::ua {
namespace {

using namespace tovrek::testing;
namespace ee = core::endpoint_event;

Agent sipp_loopback_agent() {
  std::array<uint8_t, 32> entropy{};
  entropy[0] = 3;
  return std::move(*Agent::create(unhurried_endpoint(), ByteSpan(entropy.data(), entropy.size())));
}

struct SippAgentCase {
  std::string_view name;
  std::string_view method;
  std::string_view uri;  // the Request-URI before "@host:port"; a tel: URI is taken whole
  std::string_view extra;  // further header lines, each ending in "\n"
  std::string_view body;
  bool tcp;
  std::optional<uint16_t> answer;    // none: the request reaches the host unclaimed
  std::vector<std::string> fields;   // header lines the answer carries, in this order
};

void PrintTo(const SippAgentCase& c, std::ostream* os) { *os << c.name; }

// One request sent once; with an answer expected, SIPp waits for it (a 100
// may come first). `target` is the Request-URI's host:port.
std::string agent_scenario(const SippAgentCase& c, const std::string& target) {
  std::string m(c.method);
  std::string uri = c.uri.starts_with("tel:") ? std::string(c.uri) : std::string(c.uri) + "@" + target;
  std::string out = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"" + m + "\">\n"
                    "  <send><![CDATA[\n" + m + " " + uri + " SIP/2.0\n"
                    "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                    "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n"
                    "To: <sip:agent@" + target + ">\n"
                    "Call-ID: [call_id]\n"
                    "CSeq: 1 " + m + "\n"
                    "Contact: <sip:sipp@[local_ip]:[local_port];transport=[transport]>\n"
                    "Max-Forwards: 70\n";
  out.append(c.extra);
  if (!c.body.empty()) out += "Content-Type: text/plain\n";
  out += "Content-Length: [len]\n\n";
  out.append(c.body);
  out += "]]></send>\n";
  if (c.answer) {
    if (c.method == "INVITE") out += "  <recv response=\"100\" optional=\"true\"/>\n";
    out += "  <recv response=\"" + std::to_string(*c.answer) + "\"/>\n";
  }
  out += "</scenario>\n";
  return out;
}

// SIPp sending its scenario once as a UAC towards `target`.
Sipp uac(const std::string& agent_scenario, const SocketAddress& target, bool tcp) {
  return Sipp(agent_scenario, free_udp_port(), {"-t", tcp ? "t1" : "u1", to_string(target)});
}

// The request of the first unclaimed incoming request of the host.
// An INVITE reaches the host as an incoming call.
const core::RawMessage* unclaimed_request(const AgentHost& host) {
  if (const auto* r = first_unclaimed<ee::IncomingOutOfDialog>(host)) return &r->request;
  for (const Event& e : host.events())
    if (const auto* call = e.get<event::IncomingCall>()) return &call->request;
  return nullptr;
}

// The first response with that status the host sent, as text.
std::optional<std::string> sent_answer(const AgentHost& host, uint16_t status) {
  std::vector<size_t> at = host.sent_with("SIP/2.0 " + std::to_string(status) + " ");
  if (at.empty()) return std::nullopt;
  return std::string(host.sent_text(at.front()));
}

// Every line of `fields` appears in `answer` as a whole line, in order.
void expect_fields_in_order(const std::string& answer, const std::vector<std::string>& fields) {
  size_t from = 0;
  for (const std::string& f : fields) {
    size_t at = answer.find("\r\n" + f + "\r\n", from);
    ASSERT_NE(at, std::string::npos) << f << " in\n" << answer;
    from = at + 2;
  }
}

const std::string kSippAllow = "Allow: INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE, PRACK, REFER, NOTIFY, MESSAGE, INFO";
const std::vector<std::string> kCapabilities = {
    kSippAllow, "Accept: application/sdp", "Supported: 100rel, timer, replaces, norefersub, answermode"};

constexpr std::string_view kOptionalBody = "Content-Disposition: render;handling=optional\n";

class SippUac : public ::testing::TestWithParam<SippAgentCase> {};

TEST_P(SippUac, TheAgentAnswersOrPassesTheRequestUp) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  const SippAgentCase& c = GetParam();
  Agent agent = sipp_loopback_agent();
  AgentHost host(agent);
  SocketAddress target = host.local();
  if (c.tcp) {
    target = host.listen_tcp();
    host.split_streams_at_every_byte();
  }
  Sipp sipp = uac(agent_scenario(c, to_string(target)), target, c.tcp);
  ASSERT_TRUE(sipp.started());
  int status = -1;
  auto done = [&] { return (c.answer || unclaimed_request(host)) && sipp.ended(status); };
  ASSERT_TRUE(host.run_until(done, std::chrono::seconds(15))) << sipp.output();
  EXPECT_EQ(status, 0) << sipp.output();

  if (c.answer) {
    std::optional<std::string> answer = sent_answer(host, *c.answer);
    ASSERT_TRUE(answer);
    expect_fields_in_order(*answer, c.fields);
    EXPECT_EQ(unclaimed_request(host), nullptr);
    return;
  }
  const core::RawMessage* request = unclaimed_request(host);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(core::to_string(*request->request_method()), c.method);
  auto via = request->values_of("Via");
  ASSERT_EQ(via.size(), 1u);
  EXPECT_NE(via[0].find(c.tcp ? "SIP/2.0/TCP 127.0.0.1:" : "SIP/2.0/UDP 127.0.0.1:"), std::string_view::npos);
  EXPECT_EQ(as_text(request->bytes().subspan(request->body().start, request->body().size())), c.body);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, SippUac,
    ::testing::Values(
        SippAgentCase{"OptionsOverUdp", "OPTIONS", "sip:agent", "", "", false, 200, kCapabilities},
        SippAgentCase{"OptionsOverTcp", "OPTIONS", "sip:agent", "", "", true, 200, kCapabilities},
        // A text body the call need not read: marked optional, else it is refused.
        SippAgentCase{"InviteOverUdp", "INVITE", "sip:agent", kOptionalBody, "hello over UDP", false, std::nullopt, {}},
        SippAgentCase{
            "InviteOverTcp", "INVITE", "sip:agent", kOptionalBody, "hello, one byte at a time", true, std::nullopt, {}},
        SippAgentCase{
            "InviteWithTextBody", "INVITE", "sip:agent", "", "hello", false, 415, {"Accept: application/sdp"}},
        SippAgentCase{"TelInvite", "INVITE", "tel:+15551234567", "", "", false, std::nullopt, {}},
        SippAgentCase{"MailtoInvite", "INVITE", "mailto:agent", "", "", false, 416, {}},
        SippAgentCase{"Register", "REGISTER", "sip:agent", "", "", false, 405, {kSippAllow}},
        SippAgentCase{"UnsupportedRequire",
                      "OPTIONS",
                      "sip:agent",
                      "Require: 100rel, foo\n",
                      "",
                      false,
                      420,
                      {"Unsupported: foo"}},
        SippAgentCase{"UnknownMethod", "FROB", "sip:agent", "", "", false, 501, {}},
        // A MESSAGE is answered at once: text/plain taken, JSON refused with what is taken.
        SippAgentCase{"MessageOverTcp", "MESSAGE", "sip:agent", "", "hello", true, 200, {}},
        SippAgentCase{"JsonMessage",
                      "MESSAGE",
                      "sip:agent",
                      "Content-Type: application/json\n",
                      "",
                      false,
                      415,
                      {"Accept: text/plain"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A flood of OPTIONS leaves the server-transaction table full of answered
// transactions; an INVITE a second later still rings. The flood runs over
// four seconds rather than a few milliseconds so that a loaded machine's
// socket buffer drops none of it: answered transactions live 32 s, so the
// table fills all the same.
TEST(SippFlood, AnInviteASecondAfterABurstOfOptionsRings) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  Agent agent = sipp_loopback_agent();
  AgentHost host(agent);
  const SocketAddress target = host.local();
  SippAgentCase options{"Options", "OPTIONS", "sip:agent", "", "", false, std::nullopt, {}};
  Sipp burst(agent_scenario(options, to_string(target)), free_udp_port(),
             {"-m", "400", "-r", "100", "-rp", "1000", "-t", "u1", to_string(target)});
  ASSERT_TRUE(burst.started());
  int status = -1;
  ASSERT_TRUE(host.run_until([&] { return burst.ended(status); }, std::chrono::seconds(60))) << burst.output();
  EXPECT_EQ(status, 0) << burst.output();
  // SIPp ends once it has sent its last: on a busy machine much of the
  // flood is still in the host's socket then, and is read on.
  auto answered = [&] { return host.sent_with("SIP/2.0 200 OK").size(); };
  (void)host.run_until([&] { return answered() > 256u; }, std::chrono::seconds(30));
  // More were answered than the table holds at once.
  ASSERT_GT(answered(), 256u);
  (void)host.run_until([] { return false; }, std::chrono::seconds(1));

  const size_t before = host.sent().size();
  SippAgentCase invite{"Invite", "INVITE", "sip:agent", kOptionalBody, "after the flood", false, std::nullopt, {}};
  Sipp caller = uac(agent_scenario(invite, to_string(target)), target, false);
  ASSERT_TRUE(caller.started());
  ASSERT_TRUE(host.run_until([&] { return !events_of<event::IncomingCall>(host).empty(); }, std::chrono::seconds(10)))
      << caller.output();
  for (size_t i = before; i < host.sent().size(); ++i)
    EXPECT_FALSE(host.sent_text(i).starts_with("SIP/2.0 503")) << host.sent_text(i);
}

TEST(KamailioRelay, RelayedOptionsAreAnsweredThroughTheRelay) {
  if (!Sipp::available() || !Kamailio::available()) GTEST_SKIP() << "sipp or kamailio is not installed";
  Agent agent = sipp_loopback_agent();
  AgentHost host(agent);
  Kamailio relay;
  ASSERT_TRUE(relay.started());
  ASSERT_TRUE(relay.wait_ready()) << relay.output();
  const SocketAddress relay_address(IpAddress::v4({127, 0, 0, 1}), relay.port());
  SippAgentCase options{"Options", "OPTIONS", "sip:agent", "", "", false, 200, kCapabilities};
  Sipp sipp = uac(agent_scenario(options, to_string(host.local())), relay_address, false);
  ASSERT_TRUE(sipp.started());
  int status = -1;
  ASSERT_TRUE(host.run_until([&] { return sipp.ended(status); }, std::chrono::seconds(15))) << relay.output();
  EXPECT_EQ(status, 0) << sipp.output() << relay.output();

  std::optional<std::string> answer = sent_answer(host, 200);
  ASSERT_TRUE(answer);
  expect_fields_in_order(*answer, kCapabilities);
  // Both Vias come back: the relay's on top, SIPp's below.
  EXPECT_NE(answer->find("\r\nVia: SIP/2.0/UDP " + to_string(relay_address) + ";branch=z9hG4bK"), std::string::npos)
      << *answer;
  EXPECT_NE(answer->find("SIP/2.0/UDP 127.0.0.1:" + std::to_string(sipp.port())), std::string::npos) << *answer;
  // The relay, not SIPp, is the sender the agent judges the request by.
  ASSERT_TRUE(agent.admission().source);
  EXPECT_EQ(*agent.admission().source, AdmissionSource(relay_address));
}

}  // namespace
}  // namespace tovrek::ua
