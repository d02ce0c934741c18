// Offers the stack cannot serve, from SIPp through the exports: DTLS-SRTP
// and ICE here run RTCP on the RTP port, so an offer that keeps RTCP apart
// gets a 488 whose Warning says why, in an INVITE, a re-INVITE or an UPDATE,
// or an answer without ICE where ICE is only offered; an offer with no codec
// this end has gets a 488 whose Warning is the host's last error; never a
// 200 whose media then fails.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/peers/sipp.hpp"
#include "testing/peers/sipp_scenario.hpp"
#include "testing/sockets.hpp"
#include "tovrek-ffi/tests/support/account_host.hpp"

namespace tovrek::ffi {
namespace {

using testing::AccountHost;
using testing::AccountTexts;
using testing::HostEvent;
using testing::last_error_text;
using tovrek::testing::Sipp;

constexpr char kFingerprint[] =
    "a=fingerprint:sha-256 "
    "00:01:02:03:04:05:06:07:08:09:0A:0B:0C:0D:0E:0F:10:11:12:13:14:15:16:17:18:19:1A:1B:1C:1D:1E:1F\n";
constexpr char kDtlsWarning[] =
    "Warning: 399 tovrek \"DTLS-SRTP here needs RTP and RTCP on one port, and the offer keeps them apart\"";
constexpr char kIceWarning[] =
    "Warning: 399 tovrek \"ICE here needs RTP and RTCP on one port, and the offer keeps them apart\"";
constexpr char kNoStreamWarning[] = "Warning: 399 tovrek \"the stream was refused, so the call carries no audio\"";

// A codec no build has.
const std::string kUnknownCodecAudio = "m=audio [media_port] RTP/AVP 99\na=rtpmap:99 NOSUCH/8000\n";

std::string dtls_audio(bool mux) {
  return std::string("m=audio [media_port] UDP/TLS/RTP/SAVP 0\na=rtpmap:0 PCMU/8000\n") + (mux ? "a=rtcp-mux\n" : "") +
         "a=setup:actpass\n" + kFingerprint;
}

// Candidates for RTP and, on the next port, RTCP.
std::string ice_audio(bool mux, const std::string& ufrag) {
  return std::string("m=audio [media_port] RTP/AVP 0\na=rtpmap:0 PCMU/8000\n") + (mux ? "a=rtcp-mux\n" : "") +
         "a=ice-ufrag:" + ufrag + "\na=ice-pwd:" + ufrag + "PasswordLongEnough\n"
         "a=candidate:1 1 UDP 2130706431 [local_ip] [media_port] typ host\n" +
         (mux ? "" : "a=candidate:1 2 UDP 2130706430 [local_ip] [media_port+1] typ host\n");
}

std::string request(const std::string& method, int cseq, const std::string& branch, bool in_dialog,
                    const std::string& audio) {
  std::string out = "  <send retrans=\"500\"><![CDATA[\n" + method + " sip:15550001111@[remote_ip]:[remote_port] SIP/2.0\n"
                    "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK-" + branch + "-[call_number]\n"
                    "From: <sip:caller@[local_ip]>;tag=[pid]SIPpTag00[call_number]\n" +
                    (in_dialog ? "To: <sip:15550001111@[remote_ip]:[remote_port]>[peer_tag_param]\n"
                               : "To: <sip:15550001111@[remote_ip]:[remote_port]>\n") +
                    "Call-ID: [call_id]\nCSeq: " + std::to_string(cseq) + " " + method +
                    "\nContact: <sip:caller@[local_ip]:[local_port]>\nMax-Forwards: 70\n";
  if (audio.empty()) return out + "Content-Length: 0\n\n]]></send>\n";
  return out + "Content-Type: application/sdp\nContent-Length: [len]\n\n"
               "v=0\no=caller 1 " + std::to_string(cseq) + " IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\n" +
         audio + "]]></send>\n";
}

std::string ack(int cseq, const std::string& branch) {
  return "  <send><![CDATA[\nACK sip:15550001111@[remote_ip]:[remote_port] SIP/2.0\n"
         "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK-" + branch + "-[call_number]\n"
         "From: <sip:caller@[local_ip]>;tag=[pid]SIPpTag00[call_number]\n"
         "To: <sip:15550001111@[remote_ip]:[remote_port]>[peer_tag_param]\n"
         "Call-ID: [call_id]\nCSeq: " + std::to_string(cseq) + " ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n";
}

std::string response(const std::string& status) {
  return "  <recv response=\"100\" optional=\"true\"/>\n  <recv response=\"" + status + "\" rrs=\"true\"/>\n";
}

struct Reoffer {
  std::string method;  // INVITE or UPDATE
  std::string audio;
};

struct Case {
  const char* name;
  uint32_t srtp;
  uint32_t ice;
  std::string audio;               // the INVITE's offer
  std::optional<Reoffer> reoffer;  // made once the call is up
  std::string refused_with;        // the Warning of the 488; empty: the offer is answered 200
};

// The caller: INVITE; a 488 is acknowledged and ends it; a 200 is
// acknowledged, followed by the re-offer and its 488 when there is one, then BYE.
std::string caller(const Case& c) {
  std::string steps = request("INVITE", 1, "inv", false, c.audio);
  if (!c.reoffer && !c.refused_with.empty()) return tovrek::testing::scenario::file("unservable", steps + response("488") + ack(1, "inv"));
  steps += response("200") + ack(1, "ack");
  if (c.reoffer) {
    steps += tovrek::testing::scenario::pause(300) + request(c.reoffer->method, 2, "re", true, c.reoffer->audio) + response("488");
    if (c.reoffer->method == "INVITE") steps += ack(2, "re");
  }
  return tovrek::testing::scenario::file("unservable", steps + request("BYE", 3, "bye", true, "") + response("200"));
}

std::vector<std::string> sent_starting(const AccountHost& host, const std::string& start) {
  std::vector<std::string> out;
  for (const auto& s : host.sent)
    if (s.bytes.rfind(start, 0) == 0) out.push_back(s.bytes);
  return out;
}

TEST(UnservableOfferSipp, RefusedWithAWarningOrAnsweredWithoutIceNeverAnsweredAndFailed) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  const std::vector<Case> cases{
      {"DTLS-SRTP keeping RTCP apart", TOVREK_SRTP_DTLS, TOVREK_ICE_OFF, dtls_audio(false), std::nullopt, kDtlsWarning},
      {"ICE required, RTCP apart", TOVREK_SRTP_NOT_OFFERED, TOVREK_ICE_REQUIRED, ice_audio(false, "first"),
       std::nullopt, kIceWarning},
      {"ICE only offered, RTCP apart", TOVREK_SRTP_NOT_OFFERED, TOVREK_ICE_OFFERED, ice_audio(false, "first"),
       std::nullopt, ""},
      {"DTLS-SRTP by re-INVITE keeping RTCP apart", TOVREK_SRTP_DTLS, TOVREK_ICE_OFF, dtls_audio(true),
       Reoffer{"INVITE", dtls_audio(false)}, kDtlsWarning},
      {"DTLS-SRTP by UPDATE keeping RTCP apart", TOVREK_SRTP_DTLS, TOVREK_ICE_OFF, dtls_audio(true),
       Reoffer{"UPDATE", dtls_audio(false)}, kDtlsWarning},
      {"no codec this end has", TOVREK_SRTP_NOT_OFFERED, TOVREK_ICE_OFF, kUnknownCodecAudio, std::nullopt,
       kNoStreamWarning},
      {"no codec this end has by re-INVITE", TOVREK_SRTP_NOT_OFFERED, TOVREK_ICE_OFF,
       "m=audio [media_port] RTP/AVP 0\na=rtpmap:0 PCMU/8000\n", Reoffer{"INVITE", kUnknownCodecAudio},
       kNoStreamWarning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccountHost host;
    tovrek::testing::UdpSocket media_socket;
    const std::string media = "127.0.0.1:" + std::to_string(media_socket.port());
    // SIPp knows its media port on m= lines only; the candidates name it too.
    std::string scenario = caller(c);
    const uint16_t far_media = tovrek::testing::free_udp_port();
    for (const auto& [key, port] : {std::pair{std::string("[media_port+1]"), far_media + 1},
                                    std::pair{std::string("[media_port]"), far_media + 0}})
      for (size_t at; (at = scenario.find(key)) != std::string::npos;) scenario.replace(at, key.size(), std::to_string(port));
    Sipp sipp(scenario, tovrek::testing::free_udp_port(), {"-t", "u1", "127.0.0.1:" + std::to_string(host.port())});
    ASSERT_TRUE(sipp.started());
    size_t seen = 0;
    int status = -1;
    auto step = [&] {
      for (; seen < host.events.size(); ++seen) {
        const HostEvent e = host.events[seen];
        if (e.kind != TOVREK_EVENT_KIND_INCOMING_CALL) continue;
        TovrekCallConfig config{};
        config.size = sizeof config;
        config.media_address = media.data();
        config.media_address_len = media.size();
        config.srtp = c.srtp;
        config.ice = c.ice;
        const ::TovrekStatus answered = tovrek_call_answer_with(host.stack, e.call, &config, host.now());
        // A refused offer is the export's failure, with the reason as its text.
        EXPECT_EQ(answered == TOVREK_STATUS_OK, c.refused_with.empty() || c.reoffer.has_value()) << last_error_text();
        // The host's text and the 488's Warning name the same thing: what the offer did.
        if (answered != TOVREK_STATUS_OK) {
          EXPECT_EQ("Warning: 399 tovrek \"" + last_error_text() + "\"", c.refused_with);
        }
      }
      return sipp.ended(status);
    };
    ASSERT_TRUE(host.run_until(step, std::chrono::seconds(20))) << sipp.output();
    EXPECT_EQ(status, 0) << sipp.output();

    const auto refusals = sent_starting(host, "SIP/2.0 488");
    if (c.refused_with.empty()) {
      EXPECT_TRUE(refusals.empty());
    } else {
      ASSERT_EQ(refusals.size(), 1u);
      EXPECT_NE(refusals[0].find(std::string(c.refused_with) + "\r\n"), std::string::npos) << refusals[0];
    }
    for (const auto& ok : sent_starting(host, "SIP/2.0 200")) {
      if (ok.find("INVITE\r\n") == std::string::npos || ok.find("m=audio") == std::string::npos) continue;
      // The answer the stack gave can run: ICE only with RTCP on the RTP port.
      const bool ice = ok.find("a=ice-ufrag:") != std::string::npos;
      EXPECT_TRUE(!ice || ok.find("a=rtcp-mux\r\n") != std::string::npos) << ok;
    }
    EXPECT_TRUE(host.events_of(TOVREK_EVENT_KIND_MEDIA_FAILED).empty());
  }
}

}  // namespace
}  // namespace tovrek::ffi
