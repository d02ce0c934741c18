// The far end's UPDATE inside the early dialog of a reliable 183 (RFC 3311
// section 5.1, RFC 3262), from SIPp over real sockets through the exports:
// on a call this end placed and on one it rings, with media the stack runs
// or with descriptions the host writes (it answers "session offered"), the
// offer is answered 200 with a description before the call is answered.
#include <gtest/gtest.h>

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
using testing::last_error_text;
using tovrek::testing::Sipp;
namespace scenario = tovrek::testing::scenario;

// SIPp's description of PCMU; the UPDATE's puts PCMA first on another
// port, a change the stack answers itself rather than a mere refresh.
std::string sipp_sdp(int version, const std::string& port) {
  const std::string codecs = version == 1 ? "0\na=rtpmap:0 PCMU/8000\n" : "8 0\na=rtpmap:8 PCMA/8000\na=rtpmap:0 PCMU/8000\n";
  return "v=0\no=- 9 " + std::to_string(version) +
         " IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\nm=audio " + port + " RTP/AVP " + codecs;
}

// SIPp's UPDATE in the call's dialog: From and To as `from` and `to`.
std::string update_step(const std::string& from, const std::string& to, int cseq) {
  return "  <send retrans=\"500\"><![CDATA[\nUPDATE [next_url] SIP/2.0\n"
         "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\nFrom:" + from + "\nTo:" + to +
         "\nCall-ID: [call_id]\nCSeq: " + std::to_string(cseq) +
         " UPDATE\nContact: <sip:sipp@[local_ip]:[local_port]>\nMax-Forwards: 70\n"
         "Content-Type: application/sdp\nContent-Length: [len]\n\n" + sipp_sdp(2, "[media_port+2]") +
         "]]></send>\n"
         "  <recv response=\"200\">\n    <action>\n" + scenario::ereg("", "m=audio [1-9]", "answered") +
         "    </action>\n  </recv>\n";
}

// The callee: a reliable 183 answering the INVITE, its PRACK answered, the
// UPDATE, then 486 to the INVITE.
std::string callee_scenario() {
  std::string steps =
      "  <recv request=\"INVITE\" rrs=\"true\">\n    <action>\n"
      "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"Via:\" assign_to=\"via\"/>\n"
      "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" assign_to=\"from\"/>\n"
      "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"To:\" assign_to=\"to\"/>\n"
      "    </action>\n  </recv>\n"
      "  <send><![CDATA[\nSIP/2.0 183 Session Progress\n[last_Via:]\n[last_From:]\n"
      "[last_To:];tag=[pid]SIPpTag01[call_number]\n[last_Call-ID:]\n[last_CSeq:]\nRequire: 100rel\nRSeq: 1\n"
      "Allow: INVITE, ACK, CANCEL, BYE, PRACK, UPDATE\nContact: <sip:sipp@[local_ip]:[local_port]>\n"
      "Content-Type: application/sdp\nContent-Length: [len]\n\n" +
      sipp_sdp(1, "[media_port]") + "]]></send>\n" +
      "  <recv request=\"PRACK\"/>\n"
      "  <send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\n"
      "Content-Length: 0\n\n]]></send>\n" +
      update_step("[$to];tag=[pid]SIPpTag01[call_number]", "[$from]", 1) +
      "  <send><![CDATA[\nSIP/2.0 486 Busy Here\nVia:[$via]\n[last_From:]\n"
      "To:[$to];tag=[pid]SIPpTag01[call_number]\n[last_Call-ID:]\nCSeq: 1 INVITE\nContent-Length: 0\n\n]]></send>\n"
      "  <recv request=\"ACK\"/>\n  <Reference variables=\"via,from,to,answered\"/>\n";
  return scenario::file("early-update-callee", steps);
}

// The caller: an INVITE offering PCMU with 100rel, the PRACK of the
// reliable 183, the UPDATE, then a CANCEL.
std::string caller_scenario(uint16_t host_port) {
  const std::string to = "<sip:alice@127.0.0.1:" + std::to_string(host_port) + ">";
  auto head = [&](const std::string& method, const std::string& uri, const std::string& to_field, int cseq,
                  const std::string& branch) {
    return "  <send retrans=\"500\"><![CDATA[\n" + method + " " + uri +
           " SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=" + branch +
           "\nFrom: <sip:bob@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\nTo: " + to_field +
           "\nCall-ID: [call_id]\nCSeq: " + std::to_string(cseq) + " " + method +
           "\nContact: <sip:bob@[local_ip]:[local_port]>\nMax-Forwards: 70\n";
  };
  std::string steps =
      head("INVITE", "sip:alice@[remote_ip]:[remote_port]", to, 1, "z9hG4bK-[call_number]-invite") +
      "Supported: 100rel\nAllow: INVITE, ACK, CANCEL, BYE, PRACK, UPDATE\nContent-Type: application/sdp\n"
      "Content-Length: [len]\n\n" + sipp_sdp(1, "[media_port]") + "]]></send>\n" +
      "  <recv response=\"100\" optional=\"true\"/>\n"
      "  <recv response=\"183\" rrs=\"true\">\n    <action>\n"
      "      <ereg regexp=\"[0-9]+\" search_in=\"hdr\" header=\"RSeq:\" check_it=\"true\" assign_to=\"rseq\"/>\n"
      "    </action>\n  </recv>\n" +
      head("PRACK", "[next_url]", to + "[peer_tag_param]", 2, "[branch]") +
      "RAck: [$rseq] 1 INVITE\nContent-Length: 0\n\n]]></send>\n  <recv response=\"200\"/>\n" +
      update_step(" <sip:bob@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]", " " + to + "[peer_tag_param]", 3) +
      head("CANCEL", "sip:alice@[remote_ip]:[remote_port]", to, 1, "z9hG4bK-[call_number]-invite") +
      "Content-Length: 0\n\n]]></send>\n  <recv response=\"200\"/>\n  <recv response=\"487\"/>\n"
      "  <send><![CDATA[\nACK sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
      "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK-[call_number]-invite\n"
      "From: <sip:bob@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\n[last_To:]\n"
      "Call-ID: [call_id]\nCSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n"
      "  <Reference variables=\"rseq,answered\"/>\n";
  return scenario::file("early-update-caller", steps);
}

// SIPp knows its media port on m= lines only: the two ports are put in.
std::string with_media_ports(std::string text) {
  const uint16_t port = tovrek::testing::free_udp_port();
  for (const auto& [key, value] : {std::pair{std::string("[media_port+2]"), port + 2},
                                   std::pair{std::string("[media_port]"), port + 0}})
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), std::to_string(value));
  return text;
}

// What this end sent, for a failure message.
std::string sent_log(const AccountHost& host) {
  std::string out;
  for (const auto& s : host.sent) out += s.bytes + "----\n";
  out += "events:";
  for (const auto& e : host.events) out += " " + std::to_string(e.kind);
  return out + "\n";
}

// The 200s this end sent to an UPDATE.
std::vector<std::string> update_answers(const AccountHost& host) {
  std::vector<std::string> out;
  for (const auto& s : host.sent)
    if (s.bytes.rfind("SIP/2.0 200", 0) == 0 && s.bytes.find(" UPDATE\r\n") != std::string::npos) out.push_back(s.bytes);
  return out;
}

// The host's own description, for a call whose audio the application runs.
constexpr char kRungOrPlacedSdp[] =
    "v=0\r\no=- 7 7 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n";

// true: the host writes the call's descriptions; false: the stack runs its media.
class EarlyUpdateSipp : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  }
  // An account whose requests go to SIPp at `port`.
  TovrekHandle add_account(uint16_t port) {
    TovrekAccountConfig a{};
    a.size = sizeof a;
    ACCOUNT_TEXT(texts, a, aor, "sip:alice@127.0.0.1");
    ACCOUNT_TEXT(texts, a, contact, "sip:alice@127.0.0.1:" + std::to_string(host.port()));
    ACCOUNT_TEXT(texts, a, registrar_address, "127.0.0.1:" + std::to_string(port));
    TovrekHandle account = TOVREK_HANDLE_NONE;
    EXPECT_EQ(tovrek_account_add(host.stack, &a, &account), TOVREK_STATUS_OK) << last_error_text();
    return account;
  }
  TovrekCallConfig media_config() {
    TovrekCallConfig c{};
    c.size = sizeof c;
    if (GetParam()) {
      c.sdp = reinterpret_cast<const uint8_t*>(kRungOrPlacedSdp);
      c.sdp_len = sizeof kRungOrPlacedSdp - 1;
    } else {
      c.media_address = media.data();
      c.media_address_len = media.size();
    }
    return c;
  }
  // The host answers each "session offered" with its own description.
  void expect_answered(Sipp& sipp) {
    int status = -1;
    size_t offers = 0;
    auto step = [&] {
      auto offered = host.events_of(TOVREK_EVENT_KIND_SESSION_OFFERED);
      for (; GetParam() && offers < offered.size(); ++offers)
        EXPECT_EQ(tovrek_call_accept_session(host.stack, offered[offers].call,
                                             reinterpret_cast<const uint8_t*>(kRungOrPlacedSdp), sizeof kRungOrPlacedSdp - 1,
                                             host.now()),
                  TOVREK_STATUS_OK)
            << last_error_text();
      return sipp.ended(status);
    };
    ASSERT_TRUE(host.run_until(step, std::chrono::seconds(20))) << sipp.output() << sent_log(host);
    EXPECT_EQ(status, 0) << sipp.output();
    auto answers = update_answers(host);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_NE(answers[0].find("Content-Type: application/sdp\r\n"), std::string::npos) << answers[0];
    ASSERT_TRUE(host.run_until([&] { return !host.events_of(TOVREK_EVENT_KIND_CALL_ENDED).empty(); }));
    EXPECT_TRUE(host.events_of(TOVREK_EVENT_KIND_CALL_CONFIRMED).empty());
  }

  AccountHost host;
  AccountTexts texts;
  tovrek::testing::UdpSocket media_socket;
  std::string media = "127.0.0.1:" + std::to_string(media_socket.port());
};

TEST_P(EarlyUpdateSipp, ThePlacedCallAnswersTheCalleesUpdate) {
  Sipp sipp(with_media_ports(callee_scenario()), tovrek::testing::free_udp_port());
  ASSERT_TRUE(sipp.wait_ready()) << sipp.output();
  TovrekHandle account = add_account(sipp.port());
  TovrekCallConfig c = media_config();
  ACCOUNT_TEXT(texts, c, target, "sip:bob@127.0.0.1:" + std::to_string(sipp.port()));
  ACCOUNT_TEXT(texts, c, destination, "127.0.0.1:" + std::to_string(sipp.port()));
  TovrekHandle call = TOVREK_HANDLE_NONE;
  ASSERT_EQ(tovrek_call_place(host.stack, account, &c, &call, host.now()), TOVREK_STATUS_OK) << last_error_text();
  expect_answered(sipp);
}

TEST_P(EarlyUpdateSipp, TheRungCallAnswersTheCallersUpdate) {
  const uint16_t port = tovrek::testing::free_udp_port();
  add_account(port);
  Sipp sipp(with_media_ports(caller_scenario(host.port())), port,
            {"-t", "u1", "127.0.0.1:" + std::to_string(host.port())});
  ASSERT_TRUE(sipp.started());
  ASSERT_TRUE(host.run_until([&] { return !host.events_of(TOVREK_EVENT_KIND_INCOMING_CALL).empty(); }))
      << sipp.output();
  TovrekCallConfig c = media_config();
  const TovrekHandle call = host.events_of(TOVREK_EVENT_KIND_INCOMING_CALL)[0].call;
  ASSERT_EQ(GetParam() ? tovrek_call_ring(host.stack, call, c.sdp, c.sdp_len, host.now())
                       : tovrek_call_ring_media(host.stack, call, &c, host.now()),
            TOVREK_STATUS_OK)
      << last_error_text();
  expect_answered(sipp);
}

INSTANTIATE_TEST_SUITE_P(Describers, EarlyUpdateSipp, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "TheHost" : "TheStack"); });

}  // namespace
}  // namespace tovrek::ffi
