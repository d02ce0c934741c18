// A placed call's INVITE read by peers no one here wrote: SIPp as the UAS
// checks the fields the call writes (and declines it), and Wireshark's
// dissector reads the INVITE back from a capture without complaint.
#include <gtest/gtest.h>

#include <string>

#include "testing/loopback/agent_host.hpp"
#include "testing/pcap.hpp"
#include "testing/peers/sipp.hpp"
#include "testing/peers/sipp_scenario.hpp"
#include "testing/peers/tshark.hpp"
#include "testing/sockets.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek-ua/call/request.hpp"

namespace tovrek::ua {
namespace {

using namespace tovrek::testing;

// Places one call from an agent to a SIPp process over loopback and judges the INVITE in three
// ways: by the scenario's expressions as SIPp receives it, by string searches over the bytes the
// host recorded, and by tshark on a capture built from those same bytes. The offer below travels
// as the call's body, and its audio port 40000 comes back in tshark's output. SIPp has to be ready
// before the call is built, because its port goes into both the destination and the request URI.
// The tshark part comes last, so a machine without it still runs the other checks.
const std::string kInviteOffer =
    "v=0\r\no=- 5 5 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0 8\r\n"
    "a=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\na=sendrecv\r\n";

// Every field is checked as SIPp reads it; a mismatch fails its run.
const std::string kCheckedInvite = scenario::file(
    "checked invite",
    "  <recv request=\"INVITE\">\n    <action>\n" +
        scenario::ereg("Allow:", "^ *INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE, PRACK, REFER, NOTIFY, MESSAGE, INFO *$", "allow") +
        scenario::ereg("CSeq:", "^ *1 INVITE *$", "cseq") + scenario::ereg("Call-ID:", "^ *[0-9a-f]{32} *$", "callid") +
        scenario::ereg("Supported:", "^ *timer, replaces, 100rel *$", "supported") +
        scenario::ereg("Session-Expires:", "^ *1800 *$", "expires") +
        scenario::ereg("From:", "^ *\"Anonymous\" <sip:anonymous@anonymous.invalid>;tag=[0-9a-f]+ *$", "from") +
        scenario::ereg("Privacy:", "^ *id *$", "privacy") +
        scenario::ereg("P-Asserted-Identity:", "^ *\"Alice\" <sip:alice@example.com> *$", "asserted") +
        scenario::ereg("Content-Type:", "^ *application/sdp *$", "type") + scenario::ereg("Subject:", "^ *budget review *$", "campaign") +
        "    </action>\n  </recv>\n" + scenario::send({.status = "603 Decline",
                        .contact = false,
                        // SIPp refuses a variable nothing reads.
                        .extra = "X-Checked: [$allow][$cseq][$callid][$supported][$expires][$from][$privacy]"
                                 "[$asserted][$type][$campaign]\n"}) +
        scenario::recv("ACK") + scenario::pause(200));

TEST(SippInvite, TheUasReadsEveryFieldOfAPlacedCall) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  std::array<uint8_t, 32> entropy{};
  entropy[0] = 5;
  Agent agent = std::move(*Agent::create(unhurried_endpoint(), ByteSpan(entropy.data(), entropy.size())));
  AgentHost host(agent);
  Sipp sipp(kCheckedInvite, free_udp_port());
  ASSERT_TRUE(sipp.started());
  ASSERT_TRUE(sipp.wait_ready()) << sipp.output();
  // Read only after wait_ready: the port passed to the constructor is a proposal, and this is the
  // one SIPp really has.
  uint16_t port = sipp.port();

  const SocketAddress far(IpAddress::v4({127, 0, 0, 1}), port);
  AccountConfig config(*core::Uri::parse("sip:alice@example.com"),
                       *core::Uri::parse("sip:alice@" + to_string(host.local())));
  config.display_name = "Alice";
  config.destination = far;
  config.transport = 1;
  // Accounts for the anonymous From and the "Privacy: id" the scenario expects; Alice then shows
  // only in P-Asserted-Identity.
  config.privacy.id = true;
  // RFC 3325 keeps an asserted identity inside the trust domain, so SIPp's address must be listed
  // for that header to be sent along with "Privacy: id".
  config = std::move(config).add_trusted_peer(far.ip());
  AccountId account = agent.add_account(std::move(config));
  CallRequest request(*core::Uri::parse("sip:service@" + to_string(far)));
  request.sdp = std::make_shared<const std::string>(kInviteOffer);
  request.headers = {{"Subject", "budget review"}};
  auto call = agent.call_commands().send_invite(account, std::move(request), host.now());
  ASSERT_TRUE(call) << to_string(call.error());

  int status = -1;
  // SIPp ends only after the ACK and its pause, so the host keeps running past the 603.
  ASSERT_TRUE(host.run_until([&] { return sipp.ended(status); }, std::chrono::seconds(15))) << sipp.output();
  EXPECT_EQ(status, 0) << sipp.output();

  std::vector<size_t> invites = host.sent_with("INVITE ");
  ASSERT_EQ(invites.size(), 1u);
  const std::string invite(host.sent_text(invites[0]));
  // The scenario can only check headers that are present; absence has to be checked on the raw
  // text.
  EXPECT_EQ(invite.find("\r\nMin-SE:"), std::string::npos) << invite;
  EXPECT_EQ(invite.find("refresher"), std::string::npos) << invite;
  // Body type, privacy, asserted identity, then the application's fields.
  size_t privacy = invite.find("\r\nPrivacy: id\r\n");
  size_t asserted = invite.find("\r\nP-Asserted-Identity: ");
  size_t campaign = invite.find("\r\nSubject: budget review\r\n");
  // Only the last position needs a check against npos. npos is the largest size_t, so any earlier
  // header that is missing fails its less-than below.
  ASSERT_NE(campaign, std::string::npos) << invite;
  EXPECT_LT(invite.find("\r\nSession-Expires: 1800\r\n"), privacy);
  EXPECT_LT(privacy, asserted);
  EXPECT_LT(asserted, campaign);
  EXPECT_EQ(host.sent_with("ACK ").size(), 1u);

  // Failures recorded above still fail the test; the skip covers only what follows.
  if (!Tshark::available()) GTEST_SKIP() << "tshark is not installed";
  PcapWriter capture;
  capture.udp(host.local(), far, as_bytes(invite), 0);
  Tshark tshark;
  RunResult fields = tshark.read(capture, {"-T", "fields", "-E", "separator=|", "-e", "sip.Method", "-e", "sip.CSeq.seq",
                                           "-e", "sip.Session-Expires", "-e", "sip.Privacy", "-e", "sdp.media.port"});
  ASSERT_TRUE(fields.ok()) << fields.err;
  // One packet gives one line, with the values in the order of the -e options.
  EXPECT_EQ(fields.out, "INVITE|1|1800|id|40000\n");
  RunResult expert = tshark.read(capture, {"-q", "-z", "expert"});
  ASSERT_TRUE(expert.ok()) << expert.err;
  EXPECT_TRUE(no_expert_items(expert.out)) << expert.out;
}

}  // namespace
}  // namespace tovrek::ua
