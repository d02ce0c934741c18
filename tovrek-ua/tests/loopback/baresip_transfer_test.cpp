// baresip dials the agent and transfers the call to a SIPp callee with its
// transfer command: the agent takes the REFER, places the referred call
// and tells baresip by NOTIFY that it succeeded.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "testing/agent_internals.hpp"
#include "testing/loopback/agent_host.hpp"
#include "testing/peers/baresip.hpp"
#include "testing/peers/sipp.hpp"
#include "testing/peers/sipp_scenario.hpp"
#include "testing/sockets.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/tests/loopback/baresip_dialled.hpp"
#include "tovrek-ua/transfer/transfer_commands.hpp"

namespace tovrek::ua {
using tovrek::ua::testing::AgentInternals;
namespace {

using namespace tovrek::testing;

// Runs one agent on loopback between two real peers, first as the called party and later as the
// caller. The SIPp target is ready before baresip dials, and the first call must be established
// before the transfer command is given. From then on a polled predicate takes the agent's side
// step by step and shares the placed call, the hang-up flag and sipp's exit status with the code
// around it. Two calls are open at once, so the last checks pick theirs by handle.
TEST(BaresipTransfer, ItsTransferReachesTheTargetAndItHearsTheFinalNotify) {
  if (!Baresip::available()) GTEST_SKIP() << "baresip is not installed";
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  std::array<uint8_t, 32> entropy{};
  entropy[0] = 63;
  Agent agent = std::move(*Agent::create(unhurried_endpoint(), ByteSpan(entropy.data(), entropy.size())));
  AgentHost host{agent};
  const std::string uri = "sip:agent@" + to_string(host.local());
  (void)agent.add_account(AccountConfig(*core::Uri::parse(uri), *core::Uri::parse(uri)));

  // The 200 takes Via and To from the saved INVITE and adds a tag to To; ACK and BYE must then
  // follow in this order. sipp exits with a nonzero status when a call departs from its scenario,
  // which the check on target_status relies on.
  const std::string target_steps =
      scenario::recv_invite_saved() + scenario::send({.status = "180 Ringing", .saved_invite = true}) +
      "  <send><![CDATA[\nSIP/2.0 200 OK\nVia:[$via]\n[last_From:]\nTo:[$to];tag=[pid]SIPpTag01[call_number]\n"
      "[last_Call-ID:]\nCSeq: 1 INVITE\nContact: <sip:target@[local_ip]:[local_port]>\n"
      "Content-Type: application/sdp\nContent-Length: [len]\n\n"
      "v=0\no=- 9 9 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\nm=audio [auto_media_port] RTP/AVP 0\n"
      "]]></send>\n" +
      scenario::recv("ACK") + scenario::recv("BYE") +
      "  <send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n[last_CSeq:]\n"
      "Content-Length: 0\n\n]]></send>\n";
  Sipp target(scenario::file("target", target_steps), free_udp_port());
  ASSERT_TRUE(target.started());
  ASSERT_TRUE(target.wait_ready()) << target.output();
  const SocketAddress target_address = *SocketAddress::parse("127.0.0.1:" + std::to_string(target.port()));

  Baresip bob(BaresipConfig{.aor = "sip:bob@127.0.0.1"});
  ASSERT_TRUE(bob.wait_ready()) << bob.output();
  bob.dial(uri);

  // One bound socket lends its port to both calls; this test reads no audio from it.
  const int media = loopback_udp_socket();
  ASSERT_GE(media, 0);
  const std::optional<event::IncomingCall> incoming = answer_dialled_call(agent, host, local_port(media), false);
  ASSERT_TRUE(incoming) << bob.output();
  const std::optional<CallHandle> call = incoming->call;
  ASSERT_TRUE(bob.wait_for("Call established")) << bob.output();

  bob.command("/transfer sip:target@" + to_string(target_address));
  // Empty until the REFER is seen. A refused acceptance stores CallHandle{0}, so a later poll does
  // not try it again.
  std::optional<CallHandle> placed;
  bool hung_up = false;
  int target_status = -1;
  // Polled repeatedly, so each action in it is guarded to happen once.
  auto transferred = [&] {
    if (!placed)
      if (auto asked = events_of<event::TransferRequested>(host); !asked.empty()) {
        EXPECT_EQ(asked.front().call, *call);
        ReferralCallOptions options;
        options.transport = 1;
        options.destination = target_address;
        auto accepted = agent.transfer_commands().accept_referral(
            *call, std::make_shared<const std::string>(pcmu_description(local_port(media))), options, host.now());
        EXPECT_TRUE(accepted) << to_string(accepted.error());
        placed = accepted ? *accepted : CallHandle{0};
      }
    // The target's scenario waits for a BYE, so the agent has to hang up the confirmed call or
    // sipp would not finish its scenario.
    if (placed && !hung_up &&
        agent.call_commands().call_state(*placed) == static_cast<uint8_t>(CallState::Confirmed)) {
      hung_up = true;
      EXPECT_TRUE(agent.call_commands().hangup(*placed, host.now()));
    }
    bool final_notify = false;
    for (size_t i : host.sent_with("NOTIFY "))
      final_notify = final_notify || host.sent_text(i).find("terminated;reason=noresource") != std::string_view::npos;
    // The CallEnded seen here may belong to either call: the agent's own hang-up can report the
    // placed one while baresip's is still up.
    return target.ended(target_status) && final_notify && !events_of<event::CallEnded>(host).empty();
  };
  ASSERT_TRUE(host.run_until(transferred, std::chrono::seconds(20))) << bob.output() << target.output();
  EXPECT_EQ(target_status, 0) << target.output();
  // baresip hangs its call to us up once the NOTIFY says the transfer worked.
  auto first_ended = [&]() -> std::optional<event::CallEnded> {
    for (const event::CallEnded& e : events_of<event::CallEnded>(host))
      if (e.call == *call) return e;
    return std::nullopt;
  };
  ASSERT_TRUE(host.run_until([&] { return first_ended().has_value(); }, std::chrono::seconds(15))) << bob.output();
  EXPECT_EQ(first_ended()->reason, CallEndReason::RemoteHangup);
}

}  // namespace
}  // namespace tovrek::ua
