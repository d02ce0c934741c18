// A transfer taken with stack-run media against SIPp: SIPp calls in and
// REFERs the agent to a second SIPp, which checks that the referred INVITE
// offers the socket the host named; the referred call's entry is filed and
// its media starts on the target's answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/peers/sipp.hpp"
#include "testing/peers/sipp_scenario.hpp"
#include "testing/sockets.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek/engine/call_media.hpp"
#include "tovrek/stack/call_reactions.hpp"
#include "tovrek/stack/media_answers.hpp"
#include "tovrek/stack/media_offers.hpp"
#include "tovrek/tests/call_peer_fixture.hpp"

namespace tovrek::engine::testing {
namespace {

using namespace tovrek::testing;

// Serves both as the transferor's offer and as the target's answer. SIPp fills in the bracketed
// fields when it sends, so each side names its own address and media port.
const std::string kTransferSippSdp =
    "v=0\no=- 9 9 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\nm=audio [auto_media_port] RTP/AVP 0\n"
    "a=rtpmap:0 PCMU/8000\n";

// One NOTIFY received and answered. The transferor's scenario uses it twice, since it waits for
// two reports on the transfer before it hangs up.
std::string notify_answered() {
  return scenario::recv("NOTIFY") + scenario::send({.status = "200 OK", .tag = false, .contact = false});
}

TEST(TransferMediaSipp, AReferAcceptedWithAMediaAddressOffersItToTheTargetAndFilesTheCall) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  CallPeerRig rig(71);
  const std::string uri = rig.answering_account();
  // The socket the host names for the referred call. It differs from answered_media, which the
  // first call gets, so an offer that reused the first call's socket would fail the target's
  // check.
  const SocketAddress media(IpAddress::v4({127, 0, 0, 1}), free_udp_port());

  // The target fails its run unless the INVITE offers exactly the named socket.
  const std::string target_steps =
      scenario::recv_invite_saved(
          scenario::ereg("", "c=IN IP4 127\\.0\\.0\\.1", "address") +
          scenario::ereg("", "m=audio " + std::to_string(media.port()) + " RTP/AVP ", "port")) +
      "  <send><![CDATA[\nSIP/2.0 200 OK\nVia:[$via]\n[last_From:]\nTo:[$to];tag=[pid]SIPpTag01[call_number]\n"
      "[last_Call-ID:]\nCSeq: 1 INVITE\nX-Checked: [$address][$port]\nContact: <sip:target@[local_ip]:[local_port]>\n"
      "Content-Type: application/sdp\nContent-Length: [len]\n\n" + kTransferSippSdp + "]]></send>\n" +
      scenario::recv("ACK") + scenario::recv("BYE") + scenario::send({.status = "200 OK", .tag = false,
                                                                      .contact = false});
  // In the steps above, the space after the port in the pattern keeps a longer number with the
  // same leading digits from matching. The X-Checked header repeats both captured values because
  // SIPp refuses a scenario that assigns a variable and never uses it.
  Sipp target(scenario::file("target", target_steps), free_udp_port());
  ASSERT_TRUE(target.started());
  // The target must be listening before the transferor starts, since the REFER sends the agent to
  // this port.
  ASSERT_TRUE(target.wait_ready()) << target.output();

  const std::string transferor_steps =
      "  <send retrans=\"500\"><![CDATA[\nINVITE " + uri + " SIP/2.0\n"
      "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
      "From: <sip:carol@example.com>;tag=[pid]SIPpTag00[call_number]\nTo: <" + uri + ">\n"
      "Call-ID: [call_id]\nCSeq: 1 INVITE\nContact: <sip:carol@[local_ip]:[local_port]>\nMax-Forwards: 70\n"
      "Content-Type: application/sdp\nContent-Length: [len]\n\n" + kTransferSippSdp + "]]></send>\n" +
      "  <recv response=\"100\" optional=\"true\" />\n  <recv response=\"200\" rrs=\"true\" />\n" +
      "  <send><![CDATA[\nACK [next_url] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
      "From: <sip:carol@example.com>;tag=[pid]SIPpTag00[call_number]\n[last_To:]\nCall-ID: [call_id]\n"
      "CSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n" +
      scenario::caller_in_dialog("REFER", 2,
                           "Refer-To: <sip:target@127.0.0.1:" + std::to_string(target.port()) +
                               ">\nReferred-By: <sip:carol@example.com>\n") +
      scenario::recv_response(202) + notify_answered() + notify_answered() + scenario::caller_in_dialog("BYE", 3) +
      scenario::recv_response(200);
  // The scenario runs INVITE, REFER and BYE in one dialog with CSeq 1, 2 and 3, and expects 202
  // for the REFER. The option u1 makes SIPp use UDP with one socket.
  Sipp transferor(scenario::file("transferor", transferor_steps), free_udp_port(),
                  {"-t", "u1", to_string(rig.host.local())});
  ASSERT_TRUE(transferor.started());

  // Index of the next event to handle. It lives outside step, so each event is handled once
  // although step runs on every turn of both waits below.
  size_t seen = 0;
  std::optional<uint32_t> incoming, placed;
  std::optional<session::MediaError> refused;
  std::vector<session::MediaEvent> media_events;
  const SocketAddress answered_media(IpAddress::v4({127, 0, 0, 1}), free_udp_port());
  const auto step = [&] {
    for (; seen < rig.host.events().size(); ++seen) {
      const ua::Event& e = rig.host.events()[seen];
      // The engine sees the event first, so its own record of the call is up to date before the
      // test answers or places a call on the same event.
      stack::handle_call_event(rig.engine, e, rig.agent, rig.host.now());
      if (const auto* in = e.get<ua::event::IncomingCall>(); in && !incoming) {
        incoming = in->call;
        EXPECT_TRUE(tovrek::stack::send_media_answer(rig.engine, rig.agent, *incoming, answered_media, std::nullopt,
                                                     rig.host.now()));
      }
      // Placed or refused is set by the first request, so no second referred call can be made.
      if (const auto* asked = e.get<ua::event::TransferRequested>(); asked && !placed && !refused) {
        ua::ReferralCallOptions options;
        options.transport = 1;
        options.destination = SocketAddress(IpAddress::v4({127, 0, 0, 1}), target.port());
        auto made = tovrek::stack::send_referred_media_offer(rig.engine, rig.agent, asked->call, options, media,
                                                             std::nullopt, rig.host.now());
        if (made)
          placed = *made;
        else
          refused = made.error();
      }
    }
    // Runs after the event loop, so a call placed in this very step already counts. Media events
    // of other calls, the incoming one among them, are discarded by the clear below.
    for (auto& e : rig.engine.media.media_events)
      if (placed && e.call_id == *placed) media_events.push_back(std::move(e.event));
    rig.engine.media.media_events.clear();
  };
  const auto placed_started = [&] {
    for (const auto& e : media_events)
      if (std::holds_alternative<session::MediaEvent::Started>(e.value)) return true;
    return false;
  };
  // The comma runs step before the condition is read. A refusal also ends the wait, so the
  // assertion below can name the error without waiting out the 20 seconds.
  ASSERT_TRUE(rig.host.run_until([&] { return step(), refused || placed_started(); }, std::chrono::seconds(20)))
      << transferor.output() << target.output();
  ASSERT_FALSE(refused) << to_string(*refused);

  // Filed with the offer that went out, at the named socket.
  const session::CallEntry* entry = rig.engine.call_entry(*placed);
  // Fatal if missing, as the lines below read through the pointer.
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->media_address, media);
  ASSERT_TRUE(entry->local_description);
  EXPECT_EQ(entry->local_description->media.at(0).port, media.port());
  EXPECT_EQ(entry->session_version, 1u);
  EXPECT_EQ(entry->profile.codecs, rig.engine.media_defaults.codecs);

  // This ends the referred call, for which the target waits with its BYE step. The transferor ends
  // its own call after the second NOTIFY.
  ASSERT_TRUE(rig.agent.call_commands().hangup(*placed, rig.host.now()));
  int status = -1, target_status = -1;
  // step keeps running because the engine and agent must still react while both calls close. The
  // target is asked only once the transferor has ended, and both must end before the statuses are
  // read.
  ASSERT_TRUE(rig.host.run_until([&] { return step(), transferor.ended(status) && target.ended(target_status); },
                                 std::chrono::seconds(20)))
      << transferor.output() << target.output();
  EXPECT_EQ(status, 0) << transferor.output();
  // SIPp exits with 0 only if its call went through the whole scenario, so this also confirms that
  // the offer named the right address and port.
  EXPECT_EQ(target_status, 0) << target.output();
}

}  // namespace
}  // namespace tovrek::engine::testing
