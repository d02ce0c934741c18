// Calls' media against SIPp, continued: RTP both ways on a PCMU call that
// SIPp answers and echoes, and this end's offer in the 200 to an INVITE
// that came without one.
#include <gtest/gtest.h>

#include <string>

#include "testing/loopback/agent_host.hpp"
#include "testing/peers/sipp.hpp"
#include "testing/peers/sipp_scenario.hpp"
#include "testing/sockets.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek/engine/call_media.hpp"
#include "tovrek/stack/media_answers.hpp"
#include "tovrek/stack/media_offers.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/session/capture_pipeline.hpp"
#include "tovrek/session/media_flow.hpp"
#include "tovrek/stack/call_reactions.hpp"
#include "tovrek/tests/call_peer_fixture.hpp"

namespace tovrek::engine {

using session::MediaEvent;
using session::MediaSession;

namespace {

using namespace tovrek::testing;
using tovrek::engine::testing::CallPeerRig;

// The engine acting on each agent event as the stack's poll would, keeping the media events.
class SippRtpSteps {
 public:
  // Keeps references, so the engine, agent and host must outlive this object; the tests declare it
  // after the rig for that reason.
  SippRtpSteps(Engine& e, ua::Agent& a, AgentHost& h) : engine(e), agent(a), host(h) {}
  Engine& engine;
  ua::Agent& agent;
  AgentHost& host;
  // Index of the first host event not yet handed to the engine. It is never reset, so each event
  // reaches handle_call_event once, however often the step runs.
  size_t seen = 0;
  // Media events gathered over the steps, in the order they were raised. The engine's own queue is
  // cleared at each step, so a test finds an earlier event here.
  std::vector<MediaEvent> events;
  // The id from the latest IncomingCall; empty until the far end has called.
  std::optional<uint32_t> incoming;

  // Two drains in a fixed order: agent events go to the engine first, then the media events are
  // collected, so whatever the first loop raises is visible to find() in the same step.
  void operator()() {
    for (; seen < host.events().size(); ++seen) {
      const ua::Event& e = host.events()[seen];
      if (const auto* call = e.get<ua::event::IncomingCall>()) incoming = call->call;
      stack::handle_call_event(engine, e, agent, host.now());
    }
    for (auto& e : engine.media.media_events) events.push_back(std::move(e.event));
    // The loop above moved the events out but left their entries in the queue; without this the
    // next step would push the emptied entries again.
    engine.media.media_events.clear();
  }
  // Returns the first event of type T, or null when there is none yet. The pointer leads into
  // `events`, which a later step may grow and reallocate, so use it before stepping again.
  template <class T>
  const T* find() const {
    for (const auto& e : events)
      if (const auto* v = std::get_if<T>(&e.value)) return v;
    return nullptr;
  }
};

// Places a call to SIPp, waits for Started, then pushes PCMU frames through the session and a real
// UDP socket until five echoes have been taken in, and hangs up. The socket, not the engine, moves
// the datagrams: capture_entry makes them and media_receive takes them.
TEST(CallMediaSippRtp, APcmuCallSippEchoesCarriesRtpBothWays) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  CallPeerRig rig(21);
  ua::Agent& agent = rig.agent;
  AgentHost& host = rig.host;
  Engine& engine = rig.engine;

  // The 200 is written out by hand because its SDP must name [media_port], the port SIPp echoes
  // on. SIPp fills in the bracketed words: the [last_...] ones copy the INVITE's headers, and
  // [len] counts the body.
  const std::string answer =
      "  <send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]SIPpTag01[call_number]\n"
      "[last_Call-ID:]\n[last_CSeq:]\nContact: <sip:sipp@[local_ip]:[local_port]>\n"
      "Content-Type: application/sdp\nContent-Length: [len]\n\n"
      "v=0\no=sipp 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\n"
      "m=audio [media_port] RTP/AVP 0\na=rtpmap:0 PCMU/8000\n]]></send>\n";
  // The steps are INVITE, 200, ACK, BYE, 200. The last 200 adds no tag, since the To of a BYE
  // inside the dialog already has one. With -rtp_echo SIPp returns the RTP that reaches its media
  // port, which -mp asks for.
  Sipp sipp(scenario::file("echo", scenario::recv("INVITE") + answer + scenario::recv("ACK") + scenario::recv("BYE") +
                                       scenario::send({.status = "200 OK", .tag = false, .contact = false})),
            free_udp_port(), {"-mp", std::to_string(free_udp_port()), "-rtp_echo"});
  ASSERT_TRUE(sipp.started());
  ASSERT_TRUE(sipp.wait_ready()) << sipp.output();
  // SIPp moves to fresh media ports when another program took one first.
  const uint16_t echo_port = sipp.media_port();
  // Read back from SIPp, as the media port is, instead of reusing the number it was started with.
  const uint16_t port = sipp.port();
  const SocketAddress far(IpAddress::v4({127, 0, 0, 1}), port);
  const ua::AccountId account = rig.dialling_account(far);
  // Bound before the offer is made, because its local address goes into the offer and the echoes
  // are read from this same socket.
  UdpSocket media;
  auto call = tovrek::stack::send_media_offer(engine, agent, account,
                                              ua::CallRequest(*core::Uri::parse("sip:service@" + to_string(far))),
                                              media.local(), std::nullopt, host.now());
  ASSERT_TRUE(call) << to_string(call.error());
  SippRtpSteps step{engine, agent, host};
  // The comma runs the step before each check, so the condition sees the events of the current
  // turn. After 15 seconds the wait gives up and SIPp's output is printed.
  ASSERT_TRUE(host.run_until([&] { return step(), step.find<MediaEvent::Started>() != nullptr; },
                             std::chrono::seconds(15)))
      << sipp.output();
  // The answer lists payload type 0 alone and has no direction line, which in SDP means sendrecv.
  EXPECT_EQ(step.find<MediaEvent::Started>()->codec, session::Codec::Pcmu);
  EXPECT_EQ(step.find<MediaEvent::Started>()->direction, session::Direction::SendRecv);

  // Frames go out as RTP to SIPp's media port; what SIPp echoes comes back into the session.
  std::shared_ptr<session::SharedMediaSession> shared = engine.media.media_sessions.at(*call);
  // 160 samples are 20 ms at PCMU's 8000 Hz, one packet's worth.
  const std::vector<int16_t> frame(160, 1000);
  size_t sent = 0, taken = 0;
  // Sends a frame and waits for its echo in turn, stopping at the fifth echo. The 200 rounds bound
  // the loop when datagrams are lost: at two seconds a wait it ends after about 400 seconds at
  // worst.
  for (int i = 0; i < 200 && taken < 5; ++i) {
    {
      // The inner block ends this guard before the receive below, so the session is not locked
      // while the test waits up to two seconds for a datagram.
      MediaSession::Guard s = MediaSession::lock(*shared);
      auto packet = session::capture_entry(*s, frame, host.now());
      ASSERT_TRUE(packet);
      // There are two levels of result: a failed capture ends the test above, while an empty
      // packet means this frame gave nothing to send and is not counted.
      if (*packet) {
        EXPECT_EQ((*packet)->destination, SocketAddress(IpAddress::v4({127, 0, 0, 1}), echo_port));
        media.send_to((*packet)->destination, (*packet)->payload);
        ++sent;
      }
    }
    auto echoed = media.receive(std::chrono::milliseconds(2000));
    // A wait that brings nothing is no failure; the next frame gets its own chance.
    if (!echoed) continue;
    MediaSession::Guard s = MediaSession::lock(*shared);
    // Counts what the session itself recognises as RTP; a datagram it sorts as another kind leaves
    // `taken` as it was.
    if (session::media_receive(*s, echoed->data, echoed->from, host.now()).kind == session::ReceiveOutcome::Kind::Rtp)
      ++taken;
  }
  EXPECT_GE(sent, 5u);
  EXPECT_GE(taken, 5u);
  {
    // The session's own counters must agree with what the test counted, so a packet that passed
    // through without being recorded fails here.
    MediaSession::Guard s = MediaSession::lock(*shared);
    const session::StreamStatistics stats = s->statistics(host.now());
    EXPECT_GE(stats.packets_sent, 5u);
    EXPECT_GE(stats.quality.received, 5u);
  }

  ASSERT_TRUE(agent.call_commands().hangup(*call, host.now()));
  // Starts at a value that is not success, so the check for 0 below passes only once ended() has
  // stored SIPp's real exit status.
  int status = -1;
  ASSERT_TRUE(host.run_until([&] { return step(), sipp.ended(status); }, std::chrono::seconds(15))) << sipp.output();
  EXPECT_EQ(status, 0) << sipp.output();
  // A separate wait, since SIPp can finish as soon as it has sent its 200 to the BYE, before this
  // end has read that 200 and ended the media.
  ASSERT_TRUE(host.run_until([&] { return step(), step.find<MediaEvent::Ended>() != nullptr; },
                             std::chrono::seconds(15)));
}

// SIPp calls without a body, so the roles turn round: this end's offer travels in the 200 and
// SIPp's answer comes in the ACK. The test follows the o= line's version from the filed entry to
// the sent text, then waits for media to start on the ACK's SDP.
TEST(CallMediaSippRtp, AnInviteWithoutAnOfferGetsOursOneVersionUp) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  CallPeerRig rig(22);
  ua::Agent& agent = rig.agent;
  AgentHost& host = rig.host;
  Engine& engine = rig.engine;
  const std::string uri = rig.answering_account();
  // The INVITE has Content-Length 0 and no SDP. rrs on the 200 stores its route and contact, from
  // which [next_url] and [routes] in the ACK are filled, and the ACK's body is the answer. The
  // INVITE is resent, starting at 500 ms, until a response comes.
  const std::string caller =
      "  <send retrans=\"500\"><![CDATA[\nINVITE " + uri + " SIP/2.0\n"
      "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
      "From: <sip:carol@example.com>;tag=[pid]SIPpTag00[call_number]\nTo: <" + uri + ">\nCall-ID: [call_id]\n"
      "CSeq: 1 INVITE\nContact: <sip:carol@[local_ip]:[local_port]>\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
      "  <recv response=\"100\" optional=\"true\"/>\n  <recv response=\"200\" rrs=\"true\"/>\n"
      "  <send><![CDATA[\nACK [next_url] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
      "From: <sip:carol@example.com>;tag=[pid]SIPpTag00[call_number]\nTo: <" + uri + ">[peer_tag_param]\n"
      "Call-ID: [call_id]\nCSeq: 1 ACK\n[routes]\nMax-Forwards: 70\nContent-Type: application/sdp\n"
      "Content-Length: [len]\n\nv=0\no=carol 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\n"
      "m=audio [auto_media_port] RTP/AVP 0\na=rtpmap:0 PCMU/8000\n]]></send>\n" +
      scenario::recv("BYE") + scenario::send({.status = "200 OK", .tag = false, .contact = false});
  // SIPp is the caller here and gets the agent's address as its target, so there is no wait for it
  // to be ready; the wait for IncomingCall below does that work.
  Sipp sipp(scenario::file("no offer", caller), free_udp_port(), {"-t", "u1", to_string(host.local())});
  ASSERT_TRUE(sipp.started());

  SippRtpSteps step{engine, agent, host};
  ASSERT_TRUE(host.run_until([&] { return step(), step.incoming.has_value(); }, std::chrono::seconds(15)))
      << sipp.output();
  const uint32_t call = *step.incoming;
  ASSERT_NE(engine.call_entry(call), nullptr);
  // The INVITE had no body, so the entry is filed with no far description, which is what makes the
  // answer carry an offer.
  EXPECT_FALSE(engine.call_entry(call)->remote_description);
  // Taken before the answer is built, because building it raises the version by one: the entry and
  // the sent o= line must both show before + 1.
  const uint64_t before = engine.call_entry(call)->session_version;
  // A port number for the description only. No RTP flows in this test, so no socket is opened on
  // it.
  const SocketAddress media(IpAddress::v4({127, 0, 0, 1}), free_udp_port());
  ASSERT_TRUE(tovrek::stack::send_media_answer(engine, agent, call, media, std::nullopt, host.now()));
  EXPECT_EQ(engine.call_entry(call)->session_version, before + 1);

  ASSERT_TRUE(host.run_until([&] { return step(), !host.sent_with("SIP/2.0 200").empty(); },
                             std::chrono::seconds(15)));
  const auto final = host.sent_with("SIP/2.0 200");
  const std::string ok(host.sent_text(final[0]));
  // The body starts four characters after the start of the blank line, past both CRLFs. Parsing
  // the sent text checks what went out and not just what the entry says.
  const auto sdp = core::sdp::SdpLimits::default_parse(ok.substr(ok.find("\r\n\r\n") + 4));
  ASSERT_TRUE(sdp) << ok;
  EXPECT_EQ(sdp->origin.session_version, before + 1);
  EXPECT_EQ(sdp->origin.session_id, engine.call_entry(call)->random.session_id);
  ASSERT_FALSE(sdp->media.empty());
  EXPECT_EQ(sdp->media[0].port, media.port());

  // Started can come only now, as the far end's description arrives with the ACK.
  ASSERT_TRUE(host.run_until([&] { return step(), step.find<MediaEvent::Started>() != nullptr; },
                             std::chrono::seconds(15)))
      << sipp.output();
  ASSERT_TRUE(agent.call_commands().hangup(call, host.now()));
  int status = -1;
  ASSERT_TRUE(host.run_until([&] { return step(), sipp.ended(status); }, std::chrono::seconds(15))) << sipp.output();
  EXPECT_EQ(status, 0) << sipp.output();
}

}  // namespace
}  // namespace tovrek::engine

namespace tovrek::engine {
namespace {

using namespace tovrek::testing;
using tovrek::engine::testing::CallPeerRig;

// The key of a message's a=crypto line for AES_CM_128_HMAC_SHA1_80.
std::string sipp_rtp_crypto_key(std::string_view message) {
  // Matching starts at the space before the suite, so the result begins 25 characters on (one
  // space, 23 of suite name, one space) and still includes the "inline:" prefix. It ends at a "|"
  // or at the line's end. With several such lines the first is taken, and with none the result is
  // empty.
  const auto key = message.find(" AES_CM_128_HMAC_SHA1_80 inline:");
  if (key == std::string_view::npos) return {};
  const auto end = message.find_first_of("|\r\n", key);
  return std::string(message.substr(key + 25, end - key - 25));
}

// SIPp answers the call with one key and then re-INVITEs with another under the same suite. The
// 200 to that re-INVITE must repeat the key of this end's first INVITE, with no Failed event on
// the way.
TEST(CallMediaSippRtp, AReinviteWithANewFarKeyUnderTheSameSuiteIsAnsweredWithOurCurrentKey) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  CallPeerRig rig(23);
  ua::Agent& agent = rig.agent;
  AgentHost& host = rig.host;
  Engine& engine = rig.engine;
  // Set before the call is placed, so that its INVITE has the crypto line the scenario insists on.
  engine.call_defaults.srtp = session::SrtpPolicy::Offered;

  // Origin and session id stay the same between the two descriptions and only the version moves,
  // from 1 to 2, as SDP asks of a changed description in one session.
  const auto sdp_head = [](int version) {
    return "v=0\no=sipp 1 " + std::to_string(version) + " IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\n";
  };
  // [$tag] is the number captured from this end's crypto line. An SDES answer has to name the tag
  // it accepts, so a fixed number would tie the scenario to one offer.
  const auto media = [](const std::string& key) {
    return "m=audio 6000 RTP/SAVP 0\na=rtpmap:0 PCMU/8000\na=crypto:[$tag] AES_CM_128_HMAC_SHA1_80 inline:" + key +
           "\n";
  };
  // SIPp saves From, To and the Contact URI because its re-INVITE goes the other way: its From is
  // the old To plus its own tag, its To the old From. check_it fails the call when the INVITE has
  // no such crypto line. "all" takes the whole match, "tag" the group, and Reference keeps SIPp
  // from rejecting "all" as unused.
  const std::string steps =
      "  <recv request=\"INVITE\">\n    <action>\n"
      "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" assign_to=\"from\" />\n"
      "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"To:\" assign_to=\"to\" />\n"
      "      <ereg regexp=\"sip:[^&gt;;]*\" search_in=\"hdr\" header=\"Contact:\" assign_to=\"contact\" />\n"
      "      <ereg regexp=\"a=crypto:([0-9]+) AES_CM_128_HMAC_SHA1_80\" search_in=\"body\" check_it=\"true\" "
      "assign_to=\"all,tag\" />\n"
      "    </action>\n  </recv>\n  <Reference variables=\"all\" />\n"
      "  <send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]SIPpTag01[call_number]\n"
      "[last_Call-ID:]\n[last_CSeq:]\nContact: <sip:sipp@[local_ip]:[local_port]>\n"
      "Content-Type: application/sdp\nContent-Length: [len]\n\n" +
      sdp_head(1) + media("WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz") + "]]></send>\n" + scenario::recv("ACK") +
      "  <send retrans=\"500\"><![CDATA[\nINVITE [$contact] SIP/2.0\n"
      "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
      "From:[$to];tag=[pid]SIPpTag01[call_number]\nTo:[$from]\nCall-ID: [call_id]\nCSeq: 2 INVITE\n"
      "Contact: <sip:sipp@[local_ip]:[local_port]>\nMax-Forwards: 70\nContent-Type: application/sdp\n"
      "Content-Length: [len]\n\n" +
      sdp_head(2) + media("MTIzNDU2Nzg5MDEyMzQ1Njc4OTAxMjM0NTY3ODkw") + "]]></send>\n"
      "  <recv response=\"100\" optional=\"true\" />\n  <recv response=\"200\" />\n"
      "  <send><![CDATA[\nACK [$contact] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
      "From:[$to];tag=[pid]SIPpTag01[call_number]\nTo:[$from]\nCall-ID: [call_id]\nCSeq: 2 ACK\n"
      "Max-Forwards: 70\nContent-Length: 0\n\n]]></send>\n" +
      scenario::recv("BYE") + scenario::send({.status = "200 OK", .tag = false, .contact = false});

  Sipp sipp(scenario::file("new far key", steps), free_udp_port());
  ASSERT_TRUE(sipp.started());
  ASSERT_TRUE(sipp.wait_ready()) << sipp.output();
  const uint16_t port = sipp.port();
  const SocketAddress far(IpAddress::v4({127, 0, 0, 1}), port);
  const ua::AccountId account = rig.dialling_account(far);
  const SocketAddress media_address(IpAddress::v4({127, 0, 0, 1}), free_udp_port());
  auto call = tovrek::stack::send_media_offer(engine, agent, account,
                                              ua::CallRequest(*core::Uri::parse("sip:service@" + to_string(far))),
                                              media_address, std::nullopt, host.now());
  ASSERT_TRUE(call) << to_string(call.error());
  SippRtpSteps step{engine, agent, host};
  // Picks the 200s whose CSeq is 2 INVITE, the number SIPp gives its re-INVITE. The texts are
  // copied out, so they do not depend on the host's storage.
  const auto answers = [&] {
    std::vector<std::string> out;
    for (size_t i : host.sent_with("SIP/2.0 200"))
      if (host.sent_text(i).find("CSeq: 2 INVITE") != std::string_view::npos) out.emplace_back(host.sent_text(i));
    return out;
  };
  ASSERT_TRUE(host.run_until([&] { return step(), !answers().empty(); }, std::chrono::seconds(15))) << sipp.output();
  EXPECT_EQ(step.find<session::MediaEvent::Failed>(), nullptr);
  const auto invites = host.sent_with("INVITE ");
  ASSERT_FALSE(invites.empty());
  const std::string ours = sipp_rtp_crypto_key(host.sent_text(invites[0]));
  // Two missing keys would compare equal below, so an INVITE without a crypto line has to stop the
  // test here.
  ASSERT_FALSE(ours.empty());
  EXPECT_EQ(sipp_rtp_crypto_key(answers()[0]), ours) << answers()[0];

  ASSERT_TRUE(agent.call_commands().hangup(*call, host.now()));
  int status = -1;
  ASSERT_TRUE(host.run_until([&] { return step(), sipp.ended(status); }, std::chrono::seconds(15))) << sipp.output();
  EXPECT_EQ(status, 0) << sipp.output();
}

}  // namespace
}  // namespace tovrek::engine
