/*
 * Checks what the SIP trace writes to the log for one message: nothing below trace level, a notice
 * without content for bytes that do not parse, and otherwise the message text with its sensitive
 * parts hidden. The fixture tests pass bytes straight to trace_sip_message or trace_sip_stream and
 * read the result with drained. The SipTraceSipp tests run a SIPp process against a loopback agent
 * whose driver traces traffic in both directions. Both groups also turn the diagnostic trace on,
 * which reveals addresses and numbers but must still hide credentials and keys.
 */
#include <gtest/gtest.h>

#include <string>

#include "testing/loopback/agent_host.hpp"
#include "testing/peers/sipp.hpp"
#include "testing/peers/sipp_scenario.hpp"
#include "testing/sockets.hpp"
#include "tovrek/engine/sip_trace.hpp"
#include "tovrek/tests/engine_fixture.hpp"
#include "tovrek/tests/engine_log_fixture.hpp"

namespace tovrek::engine {
namespace {

using testing::drained;
using testing::kept_log;
using testing::KeepingSink;

const Instant kTraceNow = Instant::from_millis(3'000);
const SocketAddress kTracePeer = *SocketAddress::parse("192.0.2.77:5062");

class SipTrace : public ::testing::Test {
 protected:
  // Declared before log, whose initialiser uses it: members are initialised in declaration order.
  std::shared_ptr<KeepingSink> sink = std::make_shared<KeepingSink>();
  std::shared_ptr<LogState> log = kept_log(sink, kLogTrace);
};

// A complete request with no body. Its size() is also the byte count a trace line has to show.
const std::string kOptions =
    "OPTIONS sip:bob@192.0.2.77 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.77:5062;branch=z9hG4bK1\r\n"
    "From: <sip:alice@192.0.2.77>;tag=1\r\nTo: <sip:bob@192.0.2.77>\r\nCall-ID: c1\r\nCSeq: 1 OPTIONS\r\n"
    "Content-Length: 0\r\n\r\n";

TEST_F(SipTrace, BelowTraceLevelNothingIsWritten) {
  // Setting the sink again also sets the level, here to debug, so the call below must return
  // without queuing.
  log->set_sink(sink, kLogDebug);
  trace_sip_message(*log, TraceDirection::Received, kTracePeer, as_bytes(kOptions), kTraceNow);
  EXPECT_EQ(log->queued(), 0u);
  // A message skipped because of its level is not a suppressed one, so this counter must stay at 0
  // as well.
  EXPECT_EQ(log->suppressed_total(), 0u);
}

TEST_F(SipTrace, ADatagramThatIsNotSipIsWithheld) {
  // 0xfe, 0xfd and 0xff can never occur in UTF-8, while 0x16 is a valid control character.
  const Bytes junk{0x16, 0xfe, 0xfd, 'h', 'i', 0xff};
  trace_sip_message(*log, TraceDirection::Received, kTracePeer, junk, kTraceNow);
  const auto lines = drained(*log, *sink);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("received from ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(":5062, 6 bytes the parser does not read, withheld")) << lines[0];
  // The port stays readable in the withheld line; the address and the payload do not.
  EXPECT_EQ(lines[0].find("192.0.2.77"), std::string::npos);
  EXPECT_EQ(lines[0].find("hi"), std::string::npos);

  // With the diagnostic trace on its bytes show, invalid UTF-8 replaced.
  log->set_diagnostic_trace(true);
  trace_sip_message(*log, TraceDirection::Received, kTracePeer, junk, kTraceNow);
  // The single expected line shows that drained does not return the earlier one again. 0x16 passes
  // through, and each of the three invalid bytes becomes EF BF BD, the UTF-8 form of U+FFFD. The
  // count stays at the 6 bytes received although the text after it is 12 bytes long.
  EXPECT_EQ(drained(*log, *sink),
            std::vector<std::string>{"received from 192.0.2.77:5062, 6 bytes:\n\x16\xEF\xBF\xBD\xEF\xBF\xBDhi\xEF\xBF\xBD"});
}

TEST_F(SipTrace, StreamMessagesWithoutAnAddressSayOnAConnection) {
  const std::string second = "SIP/2.0 200 OK\r\nVia: SIP/2.0/TCP h;branch=z9hG4bK1\r\nContent-Length: 0\r\n\r\n";
  trace_sip_stream(*log, TraceDirection::Received, as_bytes(kOptions), kTraceNow);
  trace_sip_stream(*log, TraceDirection::Sent, as_bytes(second), kTraceNow);
  const auto lines = drained(*log, *sink);
  ASSERT_EQ(lines.size(), 2u);
  // The prefix stops after "sip:" because the user and host that follow can be rewritten while the
  // diagnostic trace is off.
  EXPECT_TRUE(lines[0].starts_with(fmt::format("received on a connection, {} bytes:\nOPTIONS sip:", kOptions.size())))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with(fmt::format("sent on a connection, {} bytes:\nSIP/2.0 200 OK", second.size())))
      << lines[1];
}

TEST_F(SipTrace, TheDiagnosticTraceShowsAddressesButNeverCredentials) {
  log->set_diagnostic_trace(true);
  const std::string with_auth =
      "REGISTER sip:192.0.2.77 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.77;branch=z9hG4bK2\r\n"
      "Authorization: Digest username=\"alice\", response=\"0123456789abcdef0123456789abcdef\"\r\n"
      "Content-Length: 0\r\n\r\n";
  trace_sip_message(*log, TraceDirection::Sent, kTracePeer, as_bytes(with_auth), kTraceNow);
  const auto lines = drained(*log, *sink);
  ASSERT_EQ(lines.size(), 1u);
  // The count is the size of the message as passed in, even though the credentials are taken out
  // of the text.
  EXPECT_TRUE(lines[0].starts_with(fmt::format("sent to 192.0.2.77:5062, {} bytes:\nREGISTER sip:192.0.2.77", with_auth.size())))
      << lines[0];
  // The response is this run of 16 digits twice, so searching for one half also catches a response
  // that was only partly removed.
  EXPECT_EQ(lines[0].find("0123456789abcdef"), std::string::npos) << lines[0];
}

// A loopback agent host whose driver traces every datagram in and every message out.
class TracingDriver : public ::tovrek::testing::AgentDriver {
 public:
  TracingDriver(ua::Agent& agent, LogState& log) : AgentDriver(agent), log_(log) {}
  // Traces before the agent handles the input, so a request's line comes ahead of the line of any
  // reply to it. Inputs other than datagrams are passed on untraced.
  bool receive(const core::TransportInput& input, Instant now) override {
    now_ = now;
    if (const auto* d = std::get_if<core::transport_input::Datagram>(&input))
      trace_sip_message(log_, TraceDirection::Received, d->source, d->bytes, now);
    return AgentDriver::receive(input, now);
  }
  // Keeps now_ current for messages that a timer causes rather than an input.
  void tick(Instant now) override {
    now_ = now;
    AgentDriver::tick(now);
  }
  // Receives no time, so a sent message is traced with the time of the last receive or tick. An
  // empty result means there is nothing to send and writes no line.
  std::optional<core::OutboundMessage> poll_transmit() override {
    auto m = AgentDriver::poll_transmit();
    if (m) trace_sip_message(log_, TraceDirection::Sent, m->destination, m->view(), now_);
    return m;
  }

 private:
  // Held by reference, so the log must outlive the driver.
  LogState& log_;
  Instant now_;
};

// Written without the plus sign that invite_scenario puts before it, so a search finds the number
// with or without the sign.
constexpr std::string_view kNumber = "15551234567";
constexpr std::string_view kTraceKey = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";

// Builds a scenario whose one step sends an INVITE carrying a number, an SRTP key and the local
// address, the three things the trace has to hide. SIPp fills in the bracketed fields when it
// sends; [len] becomes the length of the SDP body.
std::string invite_scenario(const std::string& target) {
  const std::string sdp = fmt::format(
      "v=0\no=- 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\nm=audio 40000 RTP/SAVP 0\n"
      "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:{}\n",
      kTraceKey);
  return ::tovrek::testing::scenario::file(
      "trace",
      "  <send><![CDATA[\nINVITE sip:agent@" + target + " SIP/2.0\n"
      "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
      "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n"
      "To: <sip:agent@" + target + ">\n"
      "Call-ID: [call_id]\nCSeq: 1 INVITE\n"
      "Contact: <sip:sipp@[local_ip]:[local_port]>\n"
      "P-Asserted-Identity: <tel:+" + std::string(kNumber) + ">\n"
      "Max-Forwards: 70\nContent-Type: application/sdp\nContent-Length: [len]\n\n" + sdp + "]]></send>\n");
}

// The traced INVITE SIPp sent, once the host has seen it.
struct TracedInvite {
  std::vector<std::string> lines;
  // Stays empty when no traced line holds an INVITE; with several, the last one is kept.
  std::string invite;
};

// The log, agent, driver and host are declared in the order they depend on each other, so they are
// destroyed in reverse. Checks use EXPECT because ASSERT does not compile in a function that
// returns a value; callers must therefore test invite for emptiness themselves.
TracedInvite run_sipp_invite(bool diagnostic_trace) {
  auto sink = std::make_shared<KeepingSink>();
  auto log = kept_log(sink, kLogTrace);
  log->set_diagnostic_trace(diagnostic_trace);
  ua::Agent agent = testing::test_agent();
  TracingDriver driver(agent, *log);
  ::tovrek::testing::LoopbackHost host(driver);
  ::tovrek::testing::Sipp sipp(invite_scenario(to_string(host.local())), ::tovrek::testing::free_udp_port(),
                               {"-t", "u1", to_string(host.local())});
  EXPECT_TRUE(sipp.started());
  // Not a successful exit code, so the check for 0 below fails if SIPp never ended.
  int status = -1;
  // Both conditions are needed: SIPp may finish before the host has read its datagram, and a
  // queued line does not mean that SIPp has exited.
  EXPECT_TRUE(host.run_until([&] { return log->queued() > 0 && sipp.ended(status); }, std::chrono::seconds(15)))
      << sipp.output();
  EXPECT_EQ(status, 0) << sipp.output();
  TracedInvite out;
  out.lines = drained(*log, *sink);
  for (const auto& line : out.lines)
    if (line.find("bytes:\nINVITE ") != std::string::npos) out.invite = line;
  return out;
}

TEST(SipTraceSipp, AnInviteIsTracedWithoutTheNumberTheKeyOrTheAddress) {
  if (!::tovrek::testing::Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  const TracedInvite traced = run_sipp_invite(false);
  ASSERT_FALSE(traced.invite.empty());
  const std::string& line = traced.invite;
  EXPECT_TRUE(line.starts_with("received from ")) << line;
  // Looks at every line and not just the INVITE, since a SIP reply copies headers such as Via and
  // From from the request.
  for (const std::string& l : traced.lines) {
    EXPECT_EQ(l.find(kNumber), std::string::npos) << l;
    EXPECT_EQ(l.find(kTraceKey), std::string::npos) << l;
    EXPECT_EQ(l.find("127.0.0.1"), std::string::npos) << l;
  }
  // Content-Length fits the rewritten body.
  const size_t head_end = line.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  const size_t at = line.find("Content-Length: ");
  ASSERT_NE(at, std::string::npos);
  // 16 is the length of "Content-Length: "; stoul stops at the line end after the digits.
  const size_t length = std::stoul(line.substr(at + 16));
  // The body starts 4 bytes after head_end and runs to the end of the line. With head_end at 300
  // and a line of 454 bytes it is 150 bytes long. The trace's own prefix is part of both figures
  // and cancels out.
  EXPECT_EQ(length, line.size() - head_end - 4) << line;
  // The crypto line keeps its tag and suite; the key after them is what goes.
  EXPECT_NE(line.find("a=crypto:1 AES_CM_128_HMAC_SHA1_80"), std::string::npos) << line;
}

TEST(SipTraceSipp, WithTheDiagnosticTraceTheAddressesShowButNotTheKey) {
  if (!::tovrek::testing::Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  const TracedInvite traced = run_sipp_invite(true);
  ASSERT_FALSE(traced.invite.empty());
  EXPECT_TRUE(traced.invite.starts_with("received from 127.0.0.1:")) << traced.invite;
  EXPECT_NE(traced.invite.find("c=IN IP4 127.0.0.1"), std::string::npos) << traced.invite;
  EXPECT_NE(traced.invite.find(kNumber), std::string::npos) << traced.invite;
  // The key stays hidden with the diagnostic trace on, unlike the number and the addresses.
  for (const std::string& l : traced.lines) EXPECT_EQ(l.find(kTraceKey), std::string::npos) << l;
}

}  // namespace
}  // namespace tovrek::engine
