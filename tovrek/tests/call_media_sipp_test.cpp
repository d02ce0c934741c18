// Placed calls' media against SIPp as the answering end: what the engine
// makes of each answer, and the BYE with its Reason when an answer fails
// the call's SRTP policy.
#include <gtest/gtest.h>

#include <string>

#include "testing/loopback/agent_host.hpp"
#include "testing/peers/sipp.hpp"
#include "testing/peers/sipp_call.hpp"
#include "testing/peers/sipp_scenario.hpp"
#include "testing/sockets.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek/engine/call_media.hpp"
#include "tovrek/stack/media_answers.hpp"
#include "tovrek/stack/media_offers.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/stack/call_reactions.hpp"
#include "tovrek/tests/engine_log_fixture.hpp"

namespace tovrek::engine {

using session::MediaEvent;
using session::SrtpPolicy;

namespace {

using namespace tovrek::testing;
using K = session::MediaError::Kind;

// Eight byte pairs repeated four times make the 32 bytes a SHA-256 fingerprint needs. It has to
// parse but match no certificate, as the DTLS case fails over its RTCP before any handshake.
const std::string kSippCallFingerprint =
    "sha-256 AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";

// Answers the INVITE with `media` (from its m= line on), takes the ACK and
// the BYE whichever end sends it.
std::string answering_scenario(const std::string& media) {
  // The session lines, with c= among them, come first and `media` is appended as it stands, so it
  // must begin at its m= line and end in a newline for the CDATA to close on a line of its own.
  return scenario::file(
      "answer",
      scenario::recv("INVITE") +
          "  <send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]SIPpTag01[call_number]\n"
          "[last_Call-ID:]\n[last_CSeq:]\nContact: <sip:sipp@[local_ip]:[local_port]>\n"
          "Content-Type: application/sdp\nContent-Length: [len]\n\n"
          "v=0\no=sipp 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\n" +
          media + "]]></send>\n" + scenario::recv("ACK") + scenario::recv("BYE") +
          scenario::send({.status = "200 OK", .tag = false, .contact = false}));
}

// `failure` and `reason` are separate because a media failure does not always end the call: a
// failure without a reason leaves it up, and the test then hangs up itself.
struct AnswerCase {
  const char* name;
  SrtpPolicy policy;
  std::string media;
  std::optional<K> failure;            // none: Started
  std::optional<std::string> reason;   // the BYE's Reason when the engine ends the call
};

class CallMediaSipp : public ::testing::TestWithParam<AnswerCase> {};

// Places a call under the row's policy and lets SIPp answer with the row's SDP. The first Started
// or Failed decides the outcome, then the BYE is checked: it is the engine's own with a Reason, or
// the test's without one. Last, the log must show the SDES warning exactly for the policies that
// offer such keys.
TEST_P(CallMediaSipp, TheAnswerStartsMediaOrEndsTheCallWithItsReason) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  const AnswerCase& c = GetParam();
  std::array<uint8_t, 32> entropy{};
  entropy[0] = 9;
  ua::Agent agent = std::move(*ua::Agent::create(unhurried_endpoint(), ByteSpan(entropy.data(), entropy.size())));
  AgentHost host(agent);
  const std::array<uint8_t, 32> seed{7, 7, 7};
  Engine engine(session::default_codec_catalogue(), ByteSpan(seed));
  // The policy comes from the engine's defaults, as the offer below passes no settings, so it has
  // to be set first.
  engine.call_defaults.srtp = c.policy;
  // The log is attached before the call is placed, so that a warning about the keys in the first
  // INVITE is kept and can be counted at the end.
  auto sink = std::make_shared<testing::KeepingSink>();
  auto log = testing::kept_log(sink, kLogWarn);
  log->set_diagnostic_trace(true);
  engine.set_log(log);

  Sipp sipp(answering_scenario(c.media), free_udp_port());
  ASSERT_TRUE(sipp.started());
  ASSERT_TRUE(sipp.wait_ready()) << sipp.output();
  const uint16_t port = sipp.port();
  const SocketAddress far(IpAddress::v4({127, 0, 0, 1}), port);
  ua::AccountConfig config(*core::Uri::parse("sip:alice@example.com"),
                           *core::Uri::parse("sip:alice@" + to_string(host.local())));
  // Requests go to SIPp's loopback address, although the account's identity is at example.com.
  config.destination = far;
  config.transport = 1;
  const ua::AccountId account = agent.add_account(std::move(config));
  const SocketAddress media(IpAddress::v4({127, 0, 0, 1}), free_udp_port());
  auto call = tovrek::stack::send_media_offer(engine, agent, account,
                                              ua::CallRequest(*core::Uri::parse("sip:service@" + to_string(far))),
                                              media, std::nullopt, host.now());
  ASSERT_TRUE(call) << to_string(call.error());
  // Sending the offer files the entry at once. The end of the test waits for it to disappear,
  // which would mean nothing had it never been there.
  ASSERT_NE(engine.call_entry(*call), nullptr);

  // The engine acts on each agent event as the stack's poll would.
  size_t seen = 0;
  std::vector<MediaEvent> media_events;
  // Hands new agent events to the engine and then moves the media events over; the clear keeps
  // emptied entries from being collected twice.
  const auto step = [&] {
    for (; seen < host.events().size(); ++seen) stack::handle_call_event(engine, host.events()[seen], agent, host.now());
    for (auto& e : engine.media.media_events) media_events.push_back(std::move(e.event));
    engine.media.media_events.clear();
  };
  // Looks past other kinds of media event and returns the first Started or Failed, or null to go
  // on waiting. The pointer leads into media_events and holds until the next step adds to it.
  const auto outcome = [&]() -> const MediaEvent* {
    for (const auto& e : media_events)
      if (std::holds_alternative<MediaEvent::Started>(e.value) || std::holds_alternative<MediaEvent::Failed>(e.value))
        return &e;
    return nullptr;
  };
  ASSERT_TRUE(host.run_until([&] { return step(), outcome() != nullptr; }, std::chrono::seconds(15))) << sipp.output();
  if (c.failure) {
    const auto* failed = std::get_if<MediaEvent::Failed>(&outcome()->value);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->error.kind, *c.failure) << to_string(failed->error);
  } else {
    const auto* started = std::get_if<MediaEvent::Started>(&outcome()->value);
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(started->codec, session::Codec::Pcmu);
    EXPECT_EQ(started->direction, session::Direction::SendRecv);
  }
  // Without an expected reason the engine must not have sent a BYE by now, even where media
  // failed: the DTLS row ends in DtlsNeedsRtcpMux with the call still up.
  if (!c.reason) {
    // The call stays up until this end hangs up.
    EXPECT_TRUE(host.sent_with("BYE ").empty());
    ASSERT_TRUE(agent.call_commands().hangup(*call, host.now()));
  }
  int status = -1;
  // The call is let go with the 200 to its BYE, which SIPp may send as it finishes.
  bool over = false;
  // Both must hold, in whichever order they come: SIPp has exited and the entry is gone. `over`
  // latches the exit, so ended() is not asked again once it has returned true and the stored
  // status stays.
  ASSERT_TRUE(host.run_until([&] { return step(), (over = over || sipp.ended(status)) && !engine.call_entry(*call); },
                             std::chrono::seconds(15)))
      << sipp.output();
  EXPECT_EQ(status, 0) << sipp.output();
  const auto byes = host.sent_with("BYE ");
  // Exactly one BYE: a second would mean that the engine and the test had both hung up.
  ASSERT_EQ(byes.size(), 1u);
  const std::string bye(host.sent_text(byes[0]));
  // The leading CRLF ties the match to the start of a header line. For the RequiredPlain row the
  // line is Reason: SIP;cause=488;text="SRTP required".
  if (c.reason)
    EXPECT_NE(bye.find("\r\nReason: SIP;cause=488;text=\"" + *c.reason + "\"\r\n"), std::string::npos) << bye;
  else
    EXPECT_EQ(bye.find("\r\nReason:"), std::string::npos) << bye;
  EXPECT_EQ(engine.call_entry(*call), nullptr);

  // SDES keys in the INVITE over UDP: one warning for the call, however often it is answered.
  const std::string warning = "call " + std::to_string(*call) + ": its SDES keys travel in signalling";
  const auto lines = testing::drained(*log, *sink);
  const auto warnings = std::count_if(lines.begin(), lines.end(),
                                      [&](const std::string& l) { return l.find(warning) != std::string::npos; });
  // These two policies put SDES keys in the INVITE. The plain and DTLS rows offer none and expect
  // no warning.
  const bool keyed = c.policy == SrtpPolicy::BestEffort || c.policy == SrtpPolicy::Required;
  EXPECT_EQ(warnings, keyed ? 1 : 0);
}

// One row starts media and three fail. The BestEffort row fails because its crypto line names an
// unknown suite, not because SRTP is missing. The names become part of the test names, where
// GoogleTest takes letters and digits and wants them distinct.
INSTANTIATE_TEST_SUITE_P(
    Answers, CallMediaSipp,
    ::testing::Values(
        AnswerCase{"Pcmu", SrtpPolicy::NotOffered, "m=audio 6000 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n", std::nullopt,
                   std::nullopt},
        AnswerCase{"DtlsWithItsOwnRtcp", SrtpPolicy::Dtls,
                   "m=audio 6000 UDP/TLS/RTP/SAVP 0\na=rtpmap:0 PCMU/8000\na=fingerprint:" + kSippCallFingerprint +
                       "\na=setup:active\na=rtcp:6003\n",
                   K::DtlsNeedsRtcpMux, std::nullopt},
        AnswerCase{"BestEffortUnusableCrypto", SrtpPolicy::BestEffort,
                   "m=audio 6000 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n"
                   "a=crypto:1 NO_SUCH_SUITE inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz\n",
                   K::UnusableKeying, std::string("No usable SRTP key")},
        AnswerCase{"RequiredPlain", SrtpPolicy::Required, "m=audio 6000 RTP/AVP 0\na=rtpmap:0 PCMU/8000\n",
                   K::SrtpRequired, std::string("SRTP required")}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// Expects a message with a blank line after its headers. The result is a view into `message` and
// lives no longer than that text.
std::string_view body_of(std::string_view message) { return message.substr(message.find("\r\n\r\n") + 4); }

// SIPp calls and this end rings with SDP in a 183, which starts media before the call is answered.
// A second ring is refused, the 200 must repeat the 183's body byte for byte, and the media ends
// with the call.
TEST(CallMediaSippCaller, AnEarlyAnswerStartsMediaAndTheFinalAnswerRepeatsIt) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  std::array<uint8_t, 32> entropy{};
  entropy[0] = 11;
  ua::Agent agent = std::move(*ua::Agent::create(unhurried_endpoint(), ByteSpan(entropy.data(), entropy.size())));
  AgentHost host(agent);
  const std::array<uint8_t, 32> seed{8, 8, 8};
  Engine engine(session::default_codec_catalogue(), ByteSpan(seed));
  const std::string uri = "sip:agent@" + to_string(host.local());
  ua::AccountConfig config(*core::Uri::parse(uri), *core::Uri::parse(uri));
  // add_trusted_peer is called on a moved config and its result assigned back, so the account has
  // the loopback peer in place before the agent takes it.
  config = std::move(config).add_trusted_peer(IpAddress::v4({127, 0, 0, 1}));
  agent.add_account(std::move(config));
  Sipp sipp(scenario::call_until_bye(uri), free_udp_port(), {"-t", "u1", to_string(host.local())});
  ASSERT_TRUE(sipp.started());

  size_t seen = 0;
  std::optional<uint32_t> call;
  bool confirmed = false;
  std::vector<MediaEvent> media_events;
  // Notes the call's id and its confirmation from the agent's events, which the media events would
  // not show, and passes each event on to the engine as well.
  const auto step = [&] {
    for (; seen < host.events().size(); ++seen) {
      const ua::Event& e = host.events()[seen];
      if (const auto* incoming = e.get<ua::event::IncomingCall>()) call = incoming->call;
      if (e.get<ua::event::CallConfirmed>()) confirmed = true;
      stack::handle_call_event(engine, e, agent, host.now());
    }
    for (auto& e : engine.media.media_events) media_events.push_back(std::move(e.event));
    engine.media.media_events.clear();
  };
  ASSERT_TRUE(host.run_until([&] { return step(), call.has_value(); }, std::chrono::seconds(15))) << sipp.output();
  const SocketAddress media(IpAddress::v4({127, 0, 0, 1}), free_udp_port());

  ASSERT_TRUE(tovrek::stack::send_media_ring(engine, agent, *call, media, std::nullopt, host.now()));
  // One step with no network turn between is enough, because sending the ring itself starts the
  // media and queues Started.
  step();
  ASSERT_EQ(media_events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<MediaEvent::Started>(media_events[0].value));
  // An early answer is given once. The second attempt fails as a signalling error that names the
  // call's state, and must leave the call able to take the final answer below.
  auto again = tovrek::stack::send_media_ring(engine, agent, *call, media, std::nullopt, host.now());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, K::Signalling);
  EXPECT_NE(to_string(again.error()).find("the call is"), std::string::npos) << to_string(again.error());
  ASSERT_TRUE(tovrek::stack::send_media_answer(engine, agent, *call, media, std::nullopt, host.now()));

  // Hanging up waits for CallConfirmed, so that the call ends with a BYE inside an established
  // dialog, which SIPp's scenario runs until.
  ASSERT_TRUE(host.run_until([&] { return step(), confirmed; }, std::chrono::seconds(15))) << sipp.output();
  ASSERT_TRUE(agent.call_commands().hangup(*call, host.now()));
  int status = -1;
  // The call's media ends with the 200 to its BYE, which SIPp may send as it finishes.
  bool over = false;
  // The empty check comes first because back() on an empty vector is undefined.
  const auto media_ended = [&] {
    return !media_events.empty() && std::holds_alternative<MediaEvent::Ended>(media_events.back().value);
  };
  ASSERT_TRUE(host.run_until([&] { return step(), (over = over || sipp.ended(status)) && media_ended(); },
                             std::chrono::seconds(15)))
      << sipp.output();
  EXPECT_EQ(status, 0) << sipp.output();

  const auto early = host.sent_with("SIP/2.0 183");
  const auto final = host.sent_with("SIP/2.0 200");
  // A single 183 shows that the refused second ring put nothing on the wire.
  ASSERT_EQ(early.size(), 1u);
  ASSERT_FALSE(final.empty());
  // Compares the bodies as text, so a changed port, codec list or o= version in the final answer
  // would fail.
  EXPECT_EQ(body_of(host.sent_text(final[0])), body_of(host.sent_text(early[0])));
  // Checks the early body on its own too, as two equal but wrong bodies would pass the comparison
  // above: the m= line must have the port given and payload type 0.
  EXPECT_NE(body_of(host.sent_text(early[0])).find("m=audio " + std::to_string(media.port()) + " RTP/AVP 0"),
            std::string::npos);
  EXPECT_TRUE(std::holds_alternative<MediaEvent::Ended>(media_events.back().value));
}

}  // namespace
}  // namespace tovrek::engine
