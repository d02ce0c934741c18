// Requests from real peers reach the host unclaimed while no usage takes
// them: SIPp as a UAC over UDP and over TCP (handed in one byte at a time),
// and kamailio relaying SIPp's OPTIONS with its own Via on top.
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>

#include "testing/loopback/agent_host.hpp"
#include "testing/peers/kamailio.hpp"
#include "testing/peers/sipp.hpp"
#include "testing/sockets.hpp"

namespace tovrek::ua {
namespace {

using namespace testing;
namespace ee = core::endpoint_event;

Agent loopback_agent() {
  std::array<uint8_t, 32> entropy{};
  entropy[0] = 3;
  return std::move(*Agent::create(core::EndpointConfig{}, ByteSpan(entropy.data(), entropy.size())));
}

// One request sent once; SIPp ends when it is out. `target` is the
// Request-URI's host:port.
std::string one_request(std::string_view method, const std::string& target, std::string_view body = {}) {
  std::string m(method);
  std::string out = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"" + m + "\">\n"
                    "  <send><![CDATA[\n" + m + " sip:agent@" + target + " SIP/2.0\n"
                    "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                    "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n"
                    "To: <sip:agent@" + target + ">\n"
                    "Call-ID: [call_id]\n"
                    "CSeq: 1 " + m + "\n"
                    "Contact: <sip:sipp@[local_ip]:[local_port];transport=[transport]>\n"
                    "Max-Forwards: 70\n";
  if (!body.empty()) out += "Content-Type: text/plain\n";
  out += "Content-Length: [len]\n\n";
  out.append(body);
  out += "]]></send>\n</scenario>\n";
  return out;
}

// SIPp sending its scenario once as a UAC towards `target`.
Sipp uac(const std::string& scenario, const SocketAddress& target, bool tcp) {
  return Sipp(scenario, free_udp_port(), {"-t", tcp ? "t1" : "u1", to_string(target)});
}

// The request of the first unclaimed incoming request of the host.
const core::RawMessage* unclaimed_request(const AgentHost& host) {
  if (const auto* r = first_unclaimed<ee::IncomingOutOfDialog>(host)) return &r->request;
  if (const auto* r = first_unclaimed<ee::IncomingInvite>(host)) return &r->request;
  return nullptr;
}

struct Case {
  std::string_view method;
  std::string_view body;
  bool tcp;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.method << (c.tcp ? " over TCP" : " over UDP"); }

class SippUac : public ::testing::TestWithParam<Case> {};

TEST_P(SippUac, TheRequestReachesTheHostUnclaimed) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  const Case& c = GetParam();
  Agent agent = loopback_agent();
  AgentHost host(agent);
  SocketAddress target = host.local();
  if (c.tcp) {
    target = host.listen_tcp();
    host.split_streams_at_every_byte();
  }
  Sipp sipp = uac(one_request(c.method, to_string(target), c.body), target, c.tcp);
  ASSERT_TRUE(sipp.started());
  int status = -1;
  ASSERT_TRUE(host.run_until([&] { return unclaimed_request(host) && sipp.ended(status); }, std::chrono::seconds(15)));
  EXPECT_EQ(status, 0);

  const core::RawMessage* request = unclaimed_request(host);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(core::to_string(*request->request_method()), c.method);
  EXPECT_EQ(c.method == "INVITE", first_unclaimed<ee::IncomingInvite>(host) != nullptr);
  auto via = request->values_of("Via");
  ASSERT_EQ(via.size(), 1u);
  EXPECT_NE(via[0].find(c.tcp ? "SIP/2.0/TCP 127.0.0.1:" : "SIP/2.0/UDP 127.0.0.1:"), std::string_view::npos);
  EXPECT_EQ(as_text(request->bytes().subspan(request->body().start, request->body().size())), c.body);
}

INSTANTIATE_TEST_SUITE_P(Requests, SippUac,
                         ::testing::Values(Case{"OPTIONS", "", false}, Case{"MESSAGE", "hello over UDP", false},
                                           Case{"INVITE", "", false}, Case{"OPTIONS", "", true},
                                           Case{"MESSAGE", "hello, one byte at a time", true},
                                           Case{"INVITE", "", true}),
                         [](const auto& info) {
                           return std::string(info.param.method) + (info.param.tcp ? "OverTcp" : "OverUdp");
                         });

TEST(KamailioRelay, RelayedOptionsReachTheHostWithTheRelaysViaOnTop) {
  if (!Sipp::available() || !Kamailio::available()) GTEST_SKIP() << "sipp or kamailio is not installed";
  Agent agent = loopback_agent();
  AgentHost host(agent);
  Kamailio relay;
  ASSERT_TRUE(relay.started());
  ASSERT_TRUE(relay.wait_ready()) << relay.output();
  const SocketAddress relay_address(IpAddress::v4({127, 0, 0, 1}), relay.port());
  Sipp sipp = uac(one_request("OPTIONS", to_string(host.local())), relay_address, false);
  ASSERT_TRUE(sipp.started());
  int status = -1;
  ASSERT_TRUE(host.run_until([&] { return unclaimed_request(host) && sipp.ended(status); }, std::chrono::seconds(15)))
      << relay.output();
  EXPECT_EQ(status, 0);

  const core::RawMessage* request = unclaimed_request(host);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(core::to_string(*request->request_method()), "OPTIONS");
  auto via = request->values_of("Via");
  ASSERT_EQ(via.size(), 2u);
  EXPECT_TRUE(via[0].starts_with("SIP/2.0/UDP " + to_string(relay_address) + ";branch=z9hG4bK")) << via[0];
  EXPECT_TRUE(via[1].starts_with("SIP/2.0/UDP 127.0.0.1:" + std::to_string(sipp.port()))) << via[1];
  // The relay, not SIPp, is the sender the agent judges the request by.
  ASSERT_TRUE(agent.admission().source);
  EXPECT_EQ(*agent.admission().source, AdmissionSource(relay_address));
}

}  // namespace
}  // namespace tovrek::ua
