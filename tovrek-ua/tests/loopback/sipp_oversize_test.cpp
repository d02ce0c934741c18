// SIPp as a UAS that challenges a placed call with 407: the answer with
// credentials no longer fits a datagram, the agent asks for a stream
// transport, and when none comes within the wait the offer sheds its
// surplus SDES keys and goes out on UDP, or the call ends 513.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "testing/loopback/agent_host.hpp"
#include "testing/peers/sipp.hpp"
#include "testing/peers/sipp_scenario.hpp"
#include "testing/sockets.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek-ua/call/request.hpp"
#include "tovrek-ua/oversize/stream_wait.hpp"

namespace tovrek::ua {
namespace {

using namespace tovrek::testing;

// The offers are joined from these pieces, so the body a test expects can be built from the same
// text and compared byte for byte. Each piece ends in CRLF, which lets them be put in any order.
constexpr std::string_view kOfferHead =
    "v=0\r\no=- 5 5 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n";
constexpr std::string_view kOversizeSippAudio = "m=audio 40000 RTP/SAVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
constexpr std::string_view kOversizeSippVideo = "m=video 40002 RTP/SAVP 96\r\na=rtpmap:96 H264/90000\r\n";
// The preferred lines carry crypto tag 1 and the surplus lines tag 2. Each pair belongs to one
// offer, where the place of a line within its media section may differ from the order of its tag.
constexpr std::string_view kPreferred1 =
    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\r\n";
constexpr std::string_view kPreferred2 =
    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVowMTIz\r\n";
// With its CRLF each surplus line is 117 bytes long, so dropping both frees 234 bytes, more than
// the credentials add.
constexpr std::string_view kSurplus1 =
    "a=crypto:2 AES_256_CM_HMAC_SHA1_80 inline:d0RmdmcmVCspeEc3QGZiNWpVLFJhQX1cfHAwJSoj2BJ3hhMd3fGn4KBfAgyRJg==|2^31|1:4\r\n";
constexpr std::string_view kSurplus2 =
    "a=crypto:2 AES_256_CM_HMAC_SHA1_80 inline:MTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkwMTIzNDU2Nzg5MDEyMzQ1Ng==|2^31|1:4\r\n";

std::string joined(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

// Defined ahead of the scenarios below because they copy it while they are initialised, and
// variables of one source file are initialised in the order they are defined. The challenge makes
// the agent repeat its INVITE with a Proxy-Authorization line, and that line takes the request
// over the limit.
const std::string kOversizeChallenge = scenario::send(
    {.status = "407 Proxy Authentication Required",
     .contact = false,
     .extra = "Proxy-Authenticate: Digest realm=\"example.test\", nonce=\"4b2f1a\"\n"});

// Challenged, then the shortened INVITE declined.
const std::string kShrinks = scenario::file(
    "challenge, then the shorter invite", scenario::recv("INVITE") + kOversizeChallenge + scenario::recv("ACK") +
                                              scenario::recv("INVITE") +
                                              scenario::send({.status = "603 Decline", .contact = false}) +
                                              scenario::recv("ACK") + scenario::pause(200));
// Challenged and nothing more: the answer never comes.
const std::string kStaysLarge = scenario::file(
    "challenge only", scenario::recv("INVITE") + kOversizeChallenge + scenario::recv("ACK") + scenario::pause(200));

// The same seed for each agent made here: first_invite_bytes measures one agent to set the limit
// of another, which works only if both write INVITEs of the same length.
Agent entropy_agent(const core::EndpointConfig& config) {
  std::array<uint8_t, 32> entropy{};
  entropy[0] = 11;
  return std::move(*Agent::create(config, ByteSpan(entropy.data(), entropy.size())));
}

// The credentials are there from the start, so the agent can answer the 407 by itself, with no
// further step by the test. `local` ends up in the account's own URI and `far` is where its
// requests go.
AccountConfig caller(SocketAddress local, SocketAddress far) {
  AccountConfig c(*core::Uri::parse("sip:alice@example.test"), *core::Uri::parse("sip:alice@" + to_string(local)));
  c.destination = far;
  c.transport = 1;
  return std::move(c).set_credentials(core::Credentials(as_bytes("alice"), as_bytes("secret")));
}

// The address and port of `far` are written into the Request-URI, so the number of digits in the
// port counts toward the size of the INVITE.
CallRequest oversize_call_to(SocketAddress far, const std::string& offer) {
  CallRequest request(*core::Uri::parse("sip:service@" + to_string(far)));
  request.sdp = std::make_shared<const std::string>(offer);
  return request;
}

// The size of the first INVITE an agent built the same way writes: the
// limit is set just above it, so the first fits and the answer does not.
size_t first_invite_bytes(const core::EndpointConfig& config, SocketAddress local, SocketAddress far,
                          const std::string& offer) {
  // This agent has no host, so nothing it writes reaches the network: its output is polled,
  // measured and dropped.
  Agent scratch = entropy_agent(config);
  const Instant now = Instant::from_millis(1000);
  (void)scratch.receive(core::transport_input::Bound{local, std::nullopt, 1, core::Transport::Udp}, now);
  // The account names transport 1, the one the Bound input above has just made known to the agent.
  AccountId id = scratch.add_account(caller(local, far));
  if (!scratch.call_commands().send_invite(id, oversize_call_to(far, offer), now)) return 0;
  // Other messages are passed over. A result of 0 means that the call was refused or that no
  // INVITE came out.
  while (auto m = scratch.poll_transmit())
    if (as_text(ByteSpan(*m->bytes)).starts_with("INVITE ")) return m->bytes->size();
  return 0;
}

// Sets up SIPp and an agent whose datagram limit lies between the sizes of its first and second
// INVITE. The order of the members matters: `far` and `sipp` are initialised from `port`, and
// `host`, which is built on `agent`, is declared after it and so destroyed first.
struct OversizeCall {
  uint16_t port = free_udp_port();
  SocketAddress far{IpAddress::v4({127, 0, 0, 1}), port};
  core::EndpointConfig config = [] {
    core::EndpointConfig c = unhurried_endpoint();
    // Rules out the short header names of SIP, so that the agent cannot make a long request fit
    // that way and only the crypto lines are left to shed.
    c.compact = core::CompactMode::Never;
    return c;
  }();
  std::optional<Agent> agent;
  std::optional<AgentHost> host;
  Sipp sipp;
  uint32_t limit = 0;

  // `datagram_fallback`: the stack lets a destination whose stream never
  // came take requests of any datagram size.
  OversizeCall(const std::string& scenario, const std::string& offer, bool datagram_fallback = false)
      : sipp(scenario, port) {
    // 65535 bytes less 20 of IPv4 header and 8 of UDP header leave 65507, the largest payload a
    // UDP datagram can carry over IPv4.
    if (datagram_fallback) config.datagram_without_stream_bytes = 65507;
    // The host binds first so that the calibration sees its address.
    agent.emplace(entropy_agent(config));
    host.emplace(*agent);
    const size_t first = first_invite_bytes(config, host->local(), far, offer);
    // If the first INVITE takes 1200 bytes, the limit is 1240. The second adds
    // "Proxy-Authorization: Digest " with 28 bytes and username="alice" with 16, which makes 44
    // and is over the margin of 40 before the realm, nonce and response are counted.
    limit = static_cast<uint32_t>(first + 40);
    config.datagram_default_limit = limit;
    // The agent measured with was created before the limit was known, so a new one is made from
    // the changed config. The host is built on the agent and has to go before the agent is
    // replaced.
    host.reset();
    agent.emplace(entropy_agent(config));
    host.emplace(*agent);
  }
  // To be called after SIPp is ready, with the same offer the constructor measured; a longer or
  // shorter one would make `limit` meaningless.
  std::optional<CallHandle> place(const std::string& offer) {
    // SIPp, once ready, may run on another port than the one picked here
    // (of as many digits: the calibration holds).
    far = SocketAddress(far.ip(), sipp.port());
    // `far` has to be up to date by now, as both the account's destination and the Request-URI are
    // made from it.
    AccountId id = agent->add_account(caller(host->local(), far));
    auto call = agent->call_commands().send_invite(id, oversize_call_to(far, offer), host->now());
    if (!call) return std::nullopt;
    return *call;
  }
};

TEST(SippOversize, TheAnswerOverTheLimitAsksForAStreamThenGoesOutWithOneKeyASection) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  // The audio section lists its preferred key first and the video section lists it last, so the
  // test also shows that the agent does not simply keep the first line of each section.
  const std::string offer =
      joined({kOfferHead, kOversizeSippAudio, kPreferred1, kSurplus1, kOversizeSippVideo, kSurplus2, kPreferred2});
  OversizeCall c(kShrinks, offer);
  ASSERT_TRUE(c.sipp.started());
  ASSERT_TRUE(c.sipp.wait_ready()) << c.sipp.output();
  ASSERT_TRUE(c.place(offer));

  // The clock may be moved on only after this event: it tells that the agent has found the request
  // too large and has begun to wait for a stream.
  ASSERT_TRUE(c.host->run_until([&] { return !events_of<event::TransportWanted>(*c.host).empty(); },
                                std::chrono::seconds(20)))
      << c.sipp.output();
  event::TransportWanted wanted = events_of<event::TransportWanted>(*c.host)[0];
  EXPECT_EQ(wanted.destination, c.far);
  EXPECT_EQ(wanted.limit_bytes, c.limit);
  EXPECT_GT(wanted.request_bytes, wanted.limit_bytes);

  // No stream comes: the wait ends.
  c.host->skip(Duration::from_secs(10));
  int status = -1;
  ASSERT_TRUE(c.host->run_until([&] { return c.sipp.ended(status) && !events_of<event::CallEnded>(*c.host).empty(); },
                                std::chrono::seconds(20)))
      << c.sipp.output();
  EXPECT_EQ(status, 0) << c.sipp.output();

  std::vector<size_t> invites = c.host->sent_with("INVITE ");
  // The challenged INVITE and the shortened one. A retransmission or a try at full size would
  // raise the count.
  ASSERT_EQ(invites.size(), 2u);
  const std::string resent(c.host->sent_text(invites[1]));
  // The leading CRLF ties the match to the start of a header line.
  EXPECT_NE(resent.find("\r\nProxy-Authorization: Digest "), std::string::npos) << resent;
  EXPECT_LE(resent.size(), c.limit);
  const std::string body = resent.substr(resent.find("\r\n\r\n") + 4);
  // One crypto line is left in each section, the one with tag 1, and the rest of the offer is
  // unchanged.
  EXPECT_EQ(body, joined({kOfferHead, kOversizeSippAudio, kPreferred1, kOversizeSippVideo, kPreferred2}));
  // SIPp sends 603 only to the second INVITE, so this status shows that the call lived on through
  // the resend.
  EXPECT_EQ(events_of<event::CallEnded>(*c.host)[0].status, core::StatusCode(603));
}

TEST(SippOversize, AnOfferThatCannotShrinkEndsTheCallWithTheSizesInItsReason) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  // One key a section already, so there is nothing to drop and the answer stays over the limit.
  const std::string offer = joined({kOfferHead, kOversizeSippAudio, kPreferred1, kOversizeSippVideo, kPreferred2});
  // This scenario waits for no second INVITE: after the ACK for the 407, SIPp pauses 200 ms and
  // ends.
  OversizeCall c(kStaysLarge, offer);
  ASSERT_TRUE(c.sipp.started());
  ASSERT_TRUE(c.sipp.wait_ready()) << c.sipp.output();
  std::optional<CallHandle> call = c.place(offer);
  ASSERT_TRUE(call);

  ASSERT_TRUE(c.host->run_until([&] { return !events_of<event::TransportWanted>(*c.host).empty(); },
                                std::chrono::seconds(20)))
      << c.sipp.output();
  const event::TransportWanted wanted = events_of<event::TransportWanted>(*c.host)[0];
  // No stream transport was bound in the meantime, so the agent's wait runs out during this skip.
  c.host->skip(Duration::from_secs(10));
  ASSERT_TRUE(c.host->run_until([&] { return !events_of<event::CallEnded>(*c.host).empty(); },
                                std::chrono::seconds(20)))
      << c.sipp.output();

  const event::CallEnded ended = events_of<event::CallEnded>(*c.host)[0];
  EXPECT_EQ(ended.call, *call);
  EXPECT_EQ(ended.reason, CallEndReason::Unreachable);
  // Made by the agent itself, since the only status this scenario sends is 407.
  EXPECT_EQ(ended.status, core::StatusCode(513));
  // The sizes are those of the TransportWanted event and the calibrated limit, so the reason must
  // name the very request the agent asked a stream for.
  const std::string text = "request of " + std::to_string(wanted.request_bytes) + " bytes is over the " +
                           std::to_string(c.limit) +
                           "-byte datagram limit of RFC 3261 section 18.1.1, and no stream transport carried it";
  EXPECT_EQ(ended.causes, (std::vector<Reason>{Reason::sip(513, text)}));
  // The INVITE with credentials was not sent at all: the one on record is the first.
  EXPECT_EQ(c.host->sent_with("INVITE ").size(), 1u);
  int status = -1;
  EXPECT_TRUE(c.host->run_until([&] { return c.sipp.ended(status); }, std::chrono::seconds(20))) << c.sipp.output();
}

TEST(SippOversize, WithADatagramFallbackTheWholeAnswerGoesOutOnUdpBeforeAnythingFails) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  // One key a section: shortening could not help, only the fallback can.
  const std::string offer = joined({kOfferHead, kOversizeSippAudio, kPreferred1, kOversizeSippVideo, kPreferred2});
  // The last argument raises what may go out on UDP when no stream came. The scenario is the one
  // of the shrinking test, because here too SIPp has to see a second INVITE and decline it.
  OversizeCall c(kShrinks, offer, true);
  ASSERT_TRUE(c.sipp.started());
  ASSERT_TRUE(c.sipp.wait_ready()) << c.sipp.output();
  std::optional<CallHandle> call = c.place(offer);
  ASSERT_TRUE(call);

  // The fallback does not replace the request for a stream: the agent still asks first and uses
  // UDP only after the wait.
  ASSERT_TRUE(c.host->run_until([&] { return !events_of<event::TransportWanted>(*c.host).empty(); },
                                std::chrono::seconds(20)))
      << c.sipp.output();
  c.host->skip(Duration::from_secs(10));
  int status = -1;
  ASSERT_TRUE(c.host->run_until([&] { return c.sipp.ended(status) && !events_of<event::CallEnded>(*c.host).empty(); },
                                std::chrono::seconds(20)))
      << c.sipp.output();
  EXPECT_EQ(status, 0) << c.sipp.output();

  std::vector<size_t> invites = c.host->sent_with("INVITE ");
  ASSERT_EQ(invites.size(), 2u);
  const std::string resent(c.host->sent_text(invites[1]));
  EXPECT_NE(resent.find("\r\nProxy-Authorization: Digest "), std::string::npos) << resent;
  // Over the limit this time, where the shrinking test wants it at or below.
  EXPECT_GT(resent.size(), c.limit);
  // The whole offer, byte for byte, since the fallback sends the request as it is.
  EXPECT_EQ(resent.substr(resent.find("\r\n\r\n") + 4), offer);
  // The call followed its new INVITE: the far end's answer ends it.
  const event::CallEnded ended = events_of<event::CallEnded>(*c.host)[0];
  EXPECT_EQ(ended.call, *call);
  EXPECT_EQ(ended.status, core::StatusCode(603));
  // Unreachable is the reason the previous test gets when nothing could carry the request. Here
  // the far end answered, so the reason has to be another one.
  EXPECT_NE(ended.reason, CallEndReason::Unreachable);
}

}  // namespace
}  // namespace tovrek::ua
