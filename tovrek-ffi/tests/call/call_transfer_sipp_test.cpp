// Transfers against SIPp over real sockets: a far end that takes this end's
// REFER (202, then a NOTIFY with a sipfrag), a caller that refers its call
// to a second SIPp inside the dialog, and one that asks outside any dialog
// (a referral). Each transfer this end takes places the new call and reports
// its progress in NOTIFYs that SIPp checks. The same caller also answers the
// host's INFOs and offers a change the host answers.
#include <gtest/gtest.h>

#include <string>

#include "testing/peers/sipp.hpp"
#include "testing/peers/sipp_scenario.hpp"
#include "testing/sockets.hpp"
#include "tovrek-ffi/tests/support/account_host.hpp"

namespace tovrek::ffi {
namespace {

using testing::AccountHost;
using testing::AccountTexts;
using testing::last_error_text;
namespace scenario = tovrek::testing::scenario;

// SIPp fills in the bracketed keywords as it sends, so the address and media port are those of the
// SIPp process that runs the scenario. The text goes inside a scenario's CDATA, whereas `kHostSdp`
// is handed to the stack as bytes and so carries its own CRLF line ends.
constexpr char kSippSdp[] =
    "v=0\no=- 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\nm=audio [auto_media_port] RTP/AVP 0\n"
    "a=rtpmap:0 PCMU/8000\n";
constexpr char kHostSdp[] =
    "v=0\r\no=- 7 7 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n";

// A response to the last request SIPp took; `tag` adds SIPp's To tag.
std::string answer(const std::string& status, bool tag = false, const std::string& body = "") {
  // The `[last_...]` keywords copy headers from the message SIPp received last, so this step has
  // to follow directly after the `recv` of the request it answers. `tag` is for a request that
  // opens a dialog, whose To has no tag yet. A request inside the dialog already brings the tag in
  // its To, and adding it again would give the header two.
  return "  <send><![CDATA[\nSIP/2.0 " + status +
         "\n[last_Via:]\n[last_From:]\n[last_To:]" + (tag ? ";tag=[pid]SIPpTag01[call_number]" : "") +
         "\n[last_Call-ID:]\n[last_CSeq:]\nContact: <sip:sipp@[local_ip]:[local_port]>\n" +
         (body.empty() ? "" : "Content-Type: application/sdp\n") + "Content-Length: [len]\n\n" + body +
         "]]></send>\n";
}

// The host's NOTIFYs of a transfer it took: 100 while the new call is
// placed, then its 200 ending the subscription; each answered 200.
std::string notifies_checked() {
  // `check_it` makes a mismatch fail the SIPp call, which `ended` then sees in the exit status.
  // The two steps are strict: a NOTIFY with a 180 between them would be taken by the second `recv`
  // and fail its `^SIP/2.0 200` check. That fits `target_scenario`, which answers 200 without
  // ringing first. The `Reference` element counts as a use of the variables, since SIPp rejects a
  // scenario that assigns one and does not use it.
  return "  <recv request=\"NOTIFY\">\n    <action><ereg regexp=\"^SIP/2.0 100\" search_in=\"body\" check_it=\"true\" "
         "assign_to=\"trying\"/></action>\n  </recv>\n" +
         answer("200 OK") +
         "  <recv request=\"NOTIFY\">\n    <action>\n"
         "      <ereg regexp=\"^SIP/2.0 200\" search_in=\"body\" check_it=\"true\" assign_to=\"done\"/>\n"
         "      <ereg regexp=\"terminated\" search_in=\"hdr\" header=\"Subscription-State:\" check_it=\"true\" "
         "assign_to=\"ended\"/>\n"
         "      <ereg regexp=\"message/sipfrag\" search_in=\"hdr\" header=\"Content-Type:\" check_it=\"true\" "
         "assign_to=\"frag\"/>\n"
         "    </action>\n  </recv>\n  <Reference variables=\"trying,done,ended,frag\"/>\n" +
         answer("200 OK");
}

// The target of a transfer: answers the INVITE and waits for the BYE.
std::string target_scenario() {
  // The 200 carries a To tag because it sets up the dialog; the answer to the BYE does not add
  // one. SIPp exits with status 0 only after that BYE, so a test has to hang up the placed call
  // before it waits for this process.
  return scenario::file("target", "  <recv request=\"INVITE\"/>\n" + answer("200 OK", true, kSippSdp) +
                                      "  <recv request=\"ACK\"/>\n  <recv request=\"BYE\"/>\n" + answer("200 OK"));
}

// Returns an unfinished step: the CDATA and the `send` element are still open and the blank line
// after the headers is missing. The caller appends its own headers, a Content-Length, the blank
// line, any body and the closing `]]></send>`. The From tag is the same in every request built
// here, which keeps them in one dialog, so `cseq` has to rise from one to the next. `retrans` has
// SIPp repeat the request over UDP until a response comes.
std::string request_head(const std::string& method, const std::string& uri, const std::string& to, int cseq) {
  return "  <send retrans=\"500\"><![CDATA[\n" + method + " " + uri +
         " SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
         "From: <sip:bob@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\nTo: " +
         to + "\nCall-ID: [call_id]\nCSeq: " + std::to_string(cseq) + " " + method +
         "\nContact: <sip:bob@[local_ip]:[local_port]>\nMax-Forwards: 70\n";
}

// The caller's ACK of the 2xx to its INVITE of `cseq`, along the dialog.
std::string ack_step(const std::string& to, int cseq) {
  // `[next_url]` is the Contact of the host's 200, kept because `call_step` receives it with
  // `rrs`, and `[peer_tag_param]` is the tag the host put in To. There is no `retrans`, since
  // nothing answers an ACK. The CSeq number repeats that of the INVITE: 1 for the first call, 2
  // for the re-INVITE.
  return "  <send><![CDATA[\nACK [next_url] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
         "From: <sip:bob@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]\nTo: " +
         to + "[peer_tag_param]\nCall-ID: [call_id]\nCSeq: " + std::to_string(cseq) +
         " ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n";
}

// The caller's INVITE with PCMU to alice at `uri`, answered and acknowledged.
std::string call_step(const std::string& uri, const std::string& to) {
  // Completes what `request_head` left open. The 100 and 180 are optional, so the scenario goes on
  // whether or not the host sends them before its 200. That 200 needs `rrs="true"`: without it
  // `[next_url]` would have no value in the ACK and in the later requests of the dialog.
  return request_head("INVITE", uri, to, 1) + "Content-Type: application/sdp\nContent-Length: [len]\n\n" + kSippSdp +
         "]]></send>\n  <recv response=\"100\" optional=\"true\"/>\n  <recv response=\"180\" optional=\"true\"/>\n"
         "  <recv response=\"200\" rrs=\"true\"/>\n" +
         ack_step(to, 1);
}

// The stack under test lives in this process, inside `host`, while each SIPp is a process of its
// own. A test writes the far end's whole script beforehand, starts it, and then steers by
// `host.run_until`, waiting for a stack event or for SIPp's exit. What SIPp checks reaches the
// test through its exit status, read by `ended`.
class CallTransferSippTest : public ::testing::Test {
 protected:
  // `referrals` is handed on to the host, and `CallReferralSippTest` passes true for it. It has to
  // be settled here because `host` is built before any test body runs.
  explicit CallTransferSippTest(bool referrals = false) : host(false, referrals) {}
  // A skip in SetUp also keeps the test body from running, so no test tries to start a SIPp that
  // is not there.
  void SetUp() override {
    if (!tovrek::testing::Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  }
  // Alice, whose requests go out by way of `proxy_port`.
  void add_account(uint16_t proxy_port) {
    // The contact names the port the host really listens on, so it is built at run time.
    // `proxy_port` matters to the tests that transfer: they pass the target's port, and the INVITE
    // to dave then arrives at that SIPp. Calls from a SIPp caller go straight to `host.port()` and
    // do not depend on it.
    TovrekAccountConfig c{};
    c.size = sizeof c;
    ACCOUNT_TEXT(texts, c, aor, "sip:alice@127.0.0.1");
    ACCOUNT_TEXT(texts, c, contact, "sip:alice@127.0.0.1:" + std::to_string(host.port()));
    ACCOUNT_TEXT(texts, c, registrar_address, "127.0.0.1:" + std::to_string(proxy_port));
    ASSERT_EQ(tovrek_account_add(host.stack, &c, &account), TOVREK_STATUS_OK) << last_error_text();
  }
  std::string alice() const { return "sip:alice@127.0.0.1:" + std::to_string(host.port()); }
  // The description is a constant with static storage, so the pointer stays valid after the config
  // is returned by value. `strlen` leaves the terminating zero out of the length.
  TovrekCallConfig sdp_config() {
    TovrekCallConfig c{};
    c.size = sizeof c;
    c.sdp = reinterpret_cast<const uint8_t*>(kHostSdp);
    c.sdp_len = std::strlen(kHostSdp);
    return c;
  }
  // Looks at the newest event of the kind, so an older one for another call is hidden. Comparing
  // the result with a handle is sound only once that handle is known to be real: with
  // `TOVREK_HANDLE_NONE` the comparison would hold before any event came.
  TovrekHandle last_call_of(uint32_t kind) const {
    auto seen = host.events_of(kind);
    return seen.empty() ? TOVREK_HANDLE_NONE : seen.back().call;
  }
  // The caller's call, answered with the host's description; none when it never came.
  TovrekHandle answer_incoming(tovrek::testing::Sipp& caller) {
    // Gives up with no handle when the wait fails, and the tests assert on that with SIPp's output
    // as the message.
    if (!host.run_until([&] { return last_call_of(TOVREK_EVENT_KIND_INCOMING_CALL) != TOVREK_HANDLE_NONE; }))
      return TOVREK_HANDLE_NONE;
    const TovrekHandle call = last_call_of(TOVREK_EVENT_KIND_INCOMING_CALL);
    // A fatal gtest assertion needs a function that returns void, so a failed answer is recorded
    // here and the handle is still returned.
    EXPECT_EQ(tovrek_call_answer(host.stack, call, reinterpret_cast<const uint8_t*>(kHostSdp), std::strlen(kHostSdp),
                                 host.now()),
              TOVREK_STATUS_OK)
        << last_error_text() << caller.output();
    return call;
  }
  // A SIPp that is still running and one that exited with an error both give false. A failed
  // scenario therefore shows up as a `run_until` that does not succeed, with SIPp's output printed
  // beside it.
  bool ended(tovrek::testing::Sipp& sipp) {
    int status = -1;
    return sipp.ended(status) && status == 0;
  }

  AccountHost host;
  AccountTexts texts;
  TovrekHandle account = TOVREK_HANDLE_NONE;
};

TEST_F(CallTransferSippTest, AFarEndTakesTheReferAndReportsItsNewCall) {
  // SIPp is the called side here. It checks that Refer-To ends in carol's URI, written with `&lt;`
  // and `&gt;` because the pattern sits in XML, and then merely claims success in a sipfrag; the
  // script places no call to carol. The NOTIFY runs against the direction of the INVITE, so From
  // is the INVITE's To plus SIPp's own tag, and To is the INVITE's From.
  const std::string steps =
      "  <recv request=\"INVITE\"/>\n" + answer("200 OK", true, kSippSdp) + "  <recv request=\"ACK\"/>\n" +
      "  <recv request=\"REFER\">\n    <action><ereg regexp=\"&lt;sip:carol@127\\.0\\.0\\.1:5999&gt;$\" search_in=\"hdr\" "
      "header=\"Refer-To:\" check_it=\"true\" assign_to=\"target\"/></action>\n  </recv>\n"
      "  <Reference variables=\"target\"/>\n" +
      answer("202 Accepted") +
      "  <send><![CDATA[\nNOTIFY [next_url] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
      "From: [$to];tag=[pid]SIPpTag01[call_number]\nTo: [$from]\nCall-ID: [call_id]\nCSeq: 1 NOTIFY\n"
      "Contact: <sip:sipp@[local_ip]:[local_port]>\nMax-Forwards: 70\nEvent: refer\n"
      "Subscription-State: terminated;reason=noresource\nContent-Type: message/sipfrag;version=2.0\n"
      "Content-Length: [len]\n\nSIP/2.0 200 OK\n]]></send>\n"
      "  <recv response=\"200\"/>\n  <recv request=\"BYE\"/>\n" +
      answer("200 OK");
  // The INVITE's From and To, kept for the NOTIFY SIPp sends the other way.
  std::string with_dialog = steps;
  // The replaced text has to match the opening of `steps` letter for letter. Otherwise `find`
  // returns `npos` and `replace` throws `std::out_of_range`. `rrs` is added as well, because the
  // NOTIFY's `[next_url]` needs the Contact of the INVITE.
  with_dialog.replace(with_dialog.find("<recv request=\"INVITE\"/>"), std::string("<recv request=\"INVITE\"/>").size(),
                      "<recv request=\"INVITE\" rrs=\"true\">\n    <action>\n"
                      "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" assign_to=\"from\"/>\n"
                      "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"To:\" assign_to=\"to\"/>\n"
                      "    </action>\n  </recv>");
  tovrek::testing::Sipp sipp(scenario::file("takes-refer", with_dialog), tovrek::testing::free_udp_port());
  // The host sends first in this test, so SIPp must be listening before the call is placed. A SIPp
  // that opens the exchange itself needs no such wait.
  ASSERT_TRUE(sipp.wait_ready()) << sipp.output();
  add_account(sipp.port());

  TovrekCallConfig c = sdp_config();
  ACCOUNT_TEXT(texts, c, target, "sip:bob@127.0.0.1:" + std::to_string(sipp.port()));
  ACCOUNT_TEXT(texts, c, destination, "127.0.0.1:" + std::to_string(sipp.port()));
  TovrekHandle call = TOVREK_HANDLE_NONE;
  ASSERT_EQ(tovrek_call_place(host.stack, account, &c, &call, host.now()), TOVREK_STATUS_OK) << last_error_text();
  ASSERT_TRUE(host.run_until([&] { return !host.events_of(TOVREK_EVENT_KIND_CALL_CONFIRMED).empty(); }))
      << sipp.output();
  const std::string target = "sip:carol@127.0.0.1:5999";
  ASSERT_EQ(tovrek_call_transfer(host.stack, call, target.data(), target.size(), host.now()), TOVREK_STATUS_OK)
      << last_error_text();
  // SIPp may finish before its 200 to the BYE, which ends the call, is taken in.
  bool over = false;
  ASSERT_TRUE(host.run_until([&] {
    // Once the exit has been seen it is remembered, so `ended` is not called again while the stack
    // still waits for the 200 to its BYE.
    over = over || ended(sipp);
    return over && !host.events_of(TOVREK_EVENT_KIND_CALL_ENDED).empty();
  })) << sipp.output();
  // Both events name the original call. The test does not hang up: the BYE in SIPp's script is
  // sent by the stack itself after the NOTIFY that reports 200.
  EXPECT_EQ(last_call_of(TOVREK_EVENT_KIND_TRANSFER_DONE), call);
  EXPECT_EQ(last_call_of(TOVREK_EVENT_KIND_CALL_ENDED), call);
}

TEST_F(CallTransferSippTest, ACallerRefersItsCallToASecondFarEnd) {
  tovrek::testing::Sipp target(target_scenario(), tovrek::testing::free_udp_port());
  ASSERT_TRUE(target.wait_ready()) << target.output();
  add_account(target.port());
  const std::string to = "<sip:alice@127.0.0.1:" + std::to_string(host.port()) + ">";
  // The caller's dialog numbers its requests 1 for the INVITE, 2 for the REFER and 3 for the BYE.
  // Adding `[peer_tag_param]` to To is what puts the REFER inside the dialog; the referral test
  // leaves it off. The BYE follows `notifies_checked`, so the caller holds its call until the
  // transfer is reported as done.
  const std::string steps =
      call_step(alice(), to) + request_head("REFER", "[next_url]", to + "[peer_tag_param]", 2) + "Refer-To: <sip:dave@127.0.0.1:" +
      std::to_string(target.port()) + ">\nContent-Length: 0\n\n]]></send>\n  <recv response=\"202\"/>\n" +
      notifies_checked() + request_head("BYE", "[next_url]", to + "[peer_tag_param]", 3) +
      "Content-Length: 0\n\n]]></send>\n  <recv response=\"200\"/>\n";
  // SIPp starts calling as soon as it is launched, so the target and the account are in place
  // before this.
  tovrek::testing::Sipp caller(scenario::file("refers", steps), tovrek::testing::free_udp_port(),
                               {"127.0.0.1:" + std::to_string(host.port())});
  const TovrekHandle call = answer_incoming(caller);
  ASSERT_NE(call, TOVREK_HANDLE_NONE) << caller.output();
  ASSERT_TRUE(host.run_until([&] { return last_call_of(TOVREK_EVENT_KIND_TRANSFER_REQUESTED) == call; }))
      << caller.output();
  // No target is set in the config: whom to call comes from the REFER's Refer-To.
  TovrekCallConfig config = sdp_config();
  TovrekHandle placed = TOVREK_HANDLE_NONE;
  ASSERT_EQ(tovrek_call_accept_transfer(host.stack, call, &config, &placed, host.now()), TOVREK_STATUS_OK)
      << last_error_text();
  ASSERT_TRUE(host.run_until([&] { return ended(caller); })) << caller.output();
  // The caller's own call may have been confirmed too, so the wait is for the new call's handle
  // and not for just any confirmation.
  ASSERT_TRUE(host.run_until([&] { return last_call_of(TOVREK_EVENT_KIND_CALL_CONFIRMED) == placed; }))
      << target.output();
  // The caller's BYE ended only the first call. The target is still waiting for a BYE of its own
  // and exits once this one is answered.
  ASSERT_EQ(tovrek_call_hangup(host.stack, placed, host.now()), TOVREK_STATUS_OK) << last_error_text();
  ASSERT_TRUE(host.run_until([&] { return ended(target); })) << target.output();
}

// Not a transfer, but the same caller's requests inside its dialog: SIPp
// answers the host's first INFO 200 and the second 486, then offers a new
// codec order in a re-INVITE that the host answers.
TEST_F(CallTransferSippTest, InfosAreAnsweredAndAReinviteWaitsForTheHost) {
  tovrek::testing::UdpSocket proxy;  // the account's outbound proxy, never used here
  add_account(proxy.port());
  const std::string to = "<sip:alice@127.0.0.1:" + std::to_string(host.port()) + ">";
  // Each INFO gets a variable named after its digit, such as `s1` for "1", and the pattern is
  // anchored at both ends, so the body must be those two lines and nothing more.
  auto info = [&](const std::string& signal, const std::string& status) {
    return "  <recv request=\"INFO\">\n    <action><ereg regexp=\"^Signal=" + signal +
           "\\r\\nDuration=100\\r\\n$\" search_in=\"body\" check_it=\"true\" assign_to=\"s" + signal +
           "\"/></action>\n  </recv>\n  <Reference variables=\"s" + signal + "\"/>\n" + answer(status);
  };
  // The session id stays 1 and the version rises from 1 to 2, which marks a changed description of
  // the same session. Payload type 8 now comes before 0.
  const std::string reoffer =
      "v=0\no=- 1 2 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\nm=audio [auto_media_port] RTP/AVP 8 0\n"
      "a=rtpmap:8 PCMA/8000\na=rtpmap:0 PCMU/8000\n";
  // SIPp takes the steps strictly in order. A third INFO would arrive where it expects a response
  // to its re-INVITE and fail the scenario, so the script also proves that "3" is not sent.
  const std::string steps =
      call_step(alice(), to) + info("1", "200 OK") + info("2", "486 Busy Here") +
      request_head("INVITE", "[next_url]", to + "[peer_tag_param]", 2) +
      "Content-Type: application/sdp\nContent-Length: [len]\n\n" + reoffer +
      "]]></send>\n  <recv response=\"100\" optional=\"true\"/>\n"
      "  <recv response=\"200\">\n    <action><ereg regexp=\"m=audio 40000 RTP/AVP 8\" search_in=\"body\" "
      "check_it=\"true\" assign_to=\"answered\"/></action>\n  </recv>\n  <Reference variables=\"answered\"/>\n" +
      ack_step(to, 2) + request_head("BYE", "[next_url]", to + "[peer_tag_param]", 3) +
      "Content-Length: 0\n\n]]></send>\n  <recv response=\"200\"/>\n";
  tovrek::testing::Sipp caller(scenario::file("in-dialog", steps), tovrek::testing::free_udp_port(),
                               {"127.0.0.1:" + std::to_string(host.port())});
  const TovrekHandle call = answer_incoming(caller);
  ASSERT_NE(call, TOVREK_HANDLE_NONE) << caller.output();
  ASSERT_TRUE(host.run_until([&] { return last_call_of(TOVREK_EVENT_KIND_CALL_CONFIRMED) == call; }))
      << caller.output();
  const std::string digits = "123";
  ASSERT_EQ(tovrek_call_send_dtmf(host.stack, call, digits.data(), digits.size(), 2, 0, host.now()), TOVREK_STATUS_OK)
      << last_error_text();
  // SIPp sends the re-INVITE after it has answered the second INFO, so this event marks the point
  // where both digits have had their responses and can be counted.
  ASSERT_TRUE(host.run_until([&] { return last_call_of(TOVREK_EVENT_KIND_SESSION_OFFERED) == call; }))
      << caller.output();
  // The 486 dropped the third digit.
  const auto reported = host.events_of(TOVREK_EVENT_KIND_DTMF_SENT);
  ASSERT_EQ(reported.size(), 2u);
  EXPECT_EQ(reported[0].digit, uint32_t('1'));
  EXPECT_EQ(reported[0].status_code, 200u);
  EXPECT_EQ(reported[1].digit, uint32_t('2'));
  EXPECT_EQ(reported[1].status_code, 486u);
  // Answers with payload type 8 alone, which is what SIPp's pattern looks for, and raises the
  // origin version from the 7 in `kHostSdp` to 8.
  const std::string answer_sdp =
      "v=0\r\no=- 7 8 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP 8\r\n"
      "a=rtpmap:8 PCMA/8000\r\n";
  ASSERT_EQ(tovrek_call_accept_session(host.stack, call, reinterpret_cast<const uint8_t*>(answer_sdp.data()),
                                       answer_sdp.size(), host.now()),
            TOVREK_STATUS_OK)
      << last_error_text();
  ASSERT_TRUE(host.run_until([&] { return ended(caller); })) << caller.output();
}

class CallReferralSippTest : public CallTransferSippTest {
 protected:
  CallReferralSippTest() : CallTransferSippTest(true) {}
};

TEST_F(CallReferralSippTest, AReferralTakenGivesANewCallAndRetiresItsHandle) {
  tovrek::testing::Sipp target(target_scenario(), tovrek::testing::free_udp_port());
  ASSERT_TRUE(target.wait_ready()) << target.output();
  add_account(target.port());
  const std::string to = "<sip:alice@127.0.0.1:" + std::to_string(host.port()) + ">";
  // The To has no tag and no INVITE came before, so this REFER stands outside any dialog and
  // starts at CSeq 1. There is no call to end either: the script finishes with the answer to the
  // second NOTIFY.
  const std::string steps = request_head("REFER", alice(), to, 1) + "Refer-To: <sip:dave@127.0.0.1:" +
                            std::to_string(target.port()) + ">\nContent-Length: 0\n\n]]></send>\n" +
                            "  <recv response=\"202\"/>\n" + notifies_checked();
  tovrek::testing::Sipp referrer(scenario::file("referral", steps), tovrek::testing::free_udp_port(),
                                 {"127.0.0.1:" + std::to_string(host.port())});
  ASSERT_TRUE(host.run_until([&] { return last_call_of(TOVREK_EVENT_KIND_REFERRAL) != TOVREK_HANDLE_NONE; }))
      << referrer.output();
  const TovrekHandle referral = last_call_of(TOVREK_EVENT_KIND_REFERRAL);
  uint32_t state = 0;
  // The same question is asked twice. Before the referral is taken the handle is live but names no
  // call, hence the wrong state; afterwards it is stale, and the new call has a different handle.
  EXPECT_EQ(tovrek_call_state(host.stack, referral, &state), TOVREK_STATUS_WRONG_STATE);
  TovrekCallConfig config = sdp_config();
  TovrekHandle placed = TOVREK_HANDLE_NONE;
  ASSERT_EQ(tovrek_call_accept_transfer(host.stack, referral, &config, &placed, host.now()), TOVREK_STATUS_OK)
      << last_error_text();
  EXPECT_NE(placed, referral);
  EXPECT_EQ(tovrek_call_state(host.stack, referral, &state), TOVREK_STATUS_STALE_HANDLE);
  ASSERT_TRUE(host.run_until([&] { return ended(referrer); })) << referrer.output();
  ASSERT_TRUE(host.run_until([&] { return last_call_of(TOVREK_EVENT_KIND_CALL_CONFIRMED) == placed; }))
      << target.output();
  ASSERT_EQ(tovrek_call_hangup(host.stack, placed, host.now()), TOVREK_STATUS_OK) << last_error_text();
  ASSERT_TRUE(host.run_until([&] { return ended(target); })) << target.output();
}

}  // namespace
}  // namespace tovrek::ffi
