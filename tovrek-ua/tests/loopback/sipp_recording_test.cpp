// A call placed to a recording server, read by peers no one here wrote:
// SIPp as the server checks the INVITE's Require, Contact and multipart
// body, and Wireshark's dissectors find both parts of the body.
#include <gtest/gtest.h>

#include <string>

#include "../recording_fixture.hpp"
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

// Two streams, each with its own label and sent one way only. Their ports, 40000 and 40002, are
// what tshark must list at the end.
const std::string kRecordingOffer =
    "v=0\r\no=- 5 5 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 0\r\na=label:1\r\na=sendonly\r\nm=audio 40002 RTP/AVP 0\r\na=label:2\r\na=sendonly\r\n";

// The last pattern has no header name and spans both body parts, which fixes their order: first
// the SDP, then the metadata with its Content-Disposition. The X-Checked line prints all four
// variables because SIPp refuses a scenario that sets a variable and does not use it.
const std::string kRecordingServer = scenario::file(
    "recording server",
    "  <recv request=\"INVITE\">\n    <action>\n" + scenario::ereg("Require:", "^ *siprec *$", "require") +
        scenario::ereg("Contact:", "^ *<sip:alice@[^>]+>;isfocus;\\+sip\\.src *$", "contact") +
        scenario::ereg("Content-Type:", "^ *multipart/mixed;boundary=tovrek-[0-9a-f]{16} *$", "type") +
        scenario::ereg("",
                        "^--tovrek-[0-9a-f]{16}[[:space:]]+Content-Type: application/sdp[[:space:]]+v=0"
                        "(.|[[:space:]])*--tovrek-[0-9a-f]{16}[[:space:]]+"
                        "Content-Type: application/rs-metadata\\+xml[[:space:]]+"
                        "Content-Disposition: recording-session[[:space:]]+<\\?xml",
                        "parts") +
        "    </action>\n  </recv>\n" +
        scenario::send({.status = "603 Decline", .contact = false, .extra = "X-Checked: [$require][$contact][$type][$parts]\n"}) +
        scenario::recv("ACK") + scenario::pause(200));

TEST(SippRecording, TheServerReadsTheRecordingInviteAndTsharkBothParts) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  std::array<uint8_t, 32> entropy{};
  entropy[0] = 7;
  // SDP and metadata together outgrow the 1300 bytes sent over UDP when the
  // path is unknown; loopback takes larger datagrams.
  core::EndpointConfig endpoint = unhurried_endpoint();
  // Leaves room for the whole INVITE in one datagram, so that the agent does not look for a stream
  // transport, which this test does not offer.
  endpoint.datagram_default_limit = 4000;
  Agent agent = std::move(*Agent::create(endpoint, ByteSpan(entropy.data(), entropy.size())));
  AgentHost host(agent);
  Sipp sipp(kRecordingServer, free_udp_port());
  ASSERT_TRUE(sipp.started());
  ASSERT_TRUE(sipp.wait_ready()) << sipp.output();
  // Read once SIPp is ready, as it may not be on the port it was offered.
  uint16_t port = sipp.port();

  const SocketAddress far(IpAddress::v4({127, 0, 0, 1}), port);
  AccountConfig config(*core::Uri::parse("sip:alice@example.com"),
                       *core::Uri::parse("sip:alice@" + to_string(host.local())));
  config.destination = far;
  config.transport = 1;
  AccountId account = agent.add_account(std::move(config));
  CallRequest request(*core::Uri::parse("sip:srs@" + to_string(far)));
  // The scenario's Contact pattern wants ;isfocus after the address, and without this flag nothing
  // here would ask for it.
  request.focus = true;
  // The SDP goes in first and the metadata is added to that request. The second step can fail, so
  // its result is checked before the request is moved out of it.
  request = CallRequest::with_sdp(std::move(request), std::make_shared<const std::string>(kRecordingOffer));
  auto with = CallRequest::with_recording_metadata(
      std::move(request), RecordingMetadata::from_description(ua::testing::two_party_description()));
  ASSERT_TRUE(with) << to_string(with.error());
  auto call = agent.call_commands().send_invite(account, std::move(*with), host.now());
  ASSERT_TRUE(call) << to_string(call.error());

  int status = -1;
  ASSERT_TRUE(host.run_until([&] { return sipp.ended(status); }, std::chrono::seconds(15))) << sipp.output();
  // Status 0 stands for a full run of the scenario, its checks on the INVITE included.
  EXPECT_EQ(status, 0) << sipp.output();
  std::vector<size_t> invites = host.sent_with("INVITE ");
  ASSERT_EQ(invites.size(), 1u);
  const std::string invite(host.sent_text(invites[0]));

  // Placed after the SIPp half, so a machine without tshark still runs that part.
  if (!Tshark::available()) GTEST_SKIP() << "tshark is not installed";
  PcapWriter capture;
  // The packet is written from the text the host sent, under the real addresses, so nothing has to
  // be captured from the network.
  capture.udp(host.local(), far, as_bytes(invite), 0);
  Tshark tshark;
  // Prints one line for the packet, with "|" between the fields and commas between several values
  // of one field.
  RunResult fields = tshark.read(capture, {"-T", "fields", "-E", "separator=|", "-e", "sip.Require", "-e",
                                           "mime_multipart.header.content-type", "-e",
                                           "mime_multipart.header.content-disposition", "-e", "sdp.media.port"});
  ASSERT_TRUE(fields.ok()) << fields.err;
  // The comma pairs show that both parts were found, in the order they were sent, and that the SDP
  // part was read down to its two media ports.
  EXPECT_EQ(fields.out, "siprec|application/sdp,application/rs-metadata+xml|recording-session|40000,40002\n");
  // A second pass over the same packet, for the complaints of the dissectors: fields can be read
  // correctly from a message that still breaks a rule.
  RunResult expert = tshark.read(capture, {"-q", "-z", "expert"});
  ASSERT_TRUE(expert.ok()) << expert.err;
  EXPECT_TRUE(no_expert_items(expert.out)) << expert.out;
}

}  // namespace
}  // namespace tovrek::ua
