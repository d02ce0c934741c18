// Transfers against SIPp: SIPp as the transferee answering the agent's
// REFER with 202 and sipfrag NOTIFYs; SIPp as the transferor sending a
// REFER into a call it placed, the agent placing the referred call to a
// second SIPp and reporting its progress back in NOTIFYs.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "testing/agent_internals.hpp"
#include "testing/loopback/agent_host.hpp"
#include "testing/peers/sipp.hpp"
#include "testing/peers/sipp_scenario.hpp"
#include "testing/sockets.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/transfer/transfer_commands.hpp"

namespace tovrek::ua {
using tovrek::ua::testing::AgentInternals;
namespace {

using namespace tovrek::testing;

// The agent's SDP in each role: the offer of the calls it places and the answer to the
// transferor's INVITE. These tests open no socket on port 40000, as only the signalling matters.
const std::string kTransferOffer =
    "v=0\r\no=- 5 5 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n";
// Bare newlines are enough here because SIPp writes the line ends of a scenario message as CRLF
// and fills in the bracketed keywords. Payload type 0 is statically PCMU, so no rtpmap is needed.
const std::string kSippSdp =
    "v=0\no=- 9 9 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\nm=audio [auto_media_port] RTP/AVP 0\n";

// Each test passes its own seed, which fixes the entropy the agent starts from.
Agent transfer_agent(uint8_t seed) {
  std::array<uint8_t, 32> entropy{};
  entropy[0] = seed;
  return std::move(*Agent::create(unhurried_endpoint(), ByteSpan(entropy.data(), entropy.size())));
}

// All that the host sent, in order, for the message of a failed wait.
std::string transfer_log(const AgentHost& host) {
  std::string out;
  for (size_t i = 0; i < host.sent().size(); ++i) out.append(host.sent_text(i)).append("----\n");
  return out;
}

// A receive step of a request failing the run unless every {where,
// regexp} matches; `where` is a header name with its colon, or "body".
// The matches go to variables named `name` and a number.
std::string recv_matching(std::string_view method, std::string_view name,
                          std::vector<std::pair<std::string_view, std::string_view>> checks) {
  // The patterns are pasted into an XML attribute as they are, so a caller must not use a quote,
  // an ampersand or an opening angle bracket in them.
  std::string out = "  <recv request=\"" + std::string(method) + "\">\n    <action>\n";
  int n = 0;
  for (const auto& [where, regexp] : checks) {
    // The number rises with each check: four checks under "trying" fill trying0 to trying3, and
    // the caller has to name all four in the reply that follows.
    out += "      <ereg regexp=\"" + std::string(regexp) + "\" check_it=\"true\" assign_to=\"" + std::string(name) +
           std::to_string(n++) + "\" ";
    out += where == "body" ? "search_in=\"body\"" : "search_in=\"hdr\" header=\"" + std::string(where) + "\"";
    out += " />\n";
  }
  return out + "    </action>\n  </recv>\n";
}

// SIPp's 200 to the request it just received, in that request's dialog;
// `checked` names what the receive step kept (SIPp wants every variable used).
std::string ok_to_last(std::string_view checked = {}) {
  // The [last_...] keywords copy the headers of the message received last, so this step must come
  // straight after the receive it answers.
  std::string out = "  <send><![CDATA[\nSIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n"
                    "[last_CSeq:]\n";
  if (!checked.empty()) out.append("X-Checked: ").append(checked).append("\n");
  return out + "Content-Length: 0\n\n]]></send>\n";
}

// --- SIPp as the transferee ---------------------------------------------------

// A NOTIFY from SIPp (the callee) to the agent in the call's dialog.
std::string transferee_notify(const std::string& agent, int cseq, std::string_view state, std::string_view line) {
  // SIPp was called, so the roles turn round: From carries the tag SIPp put in its 200, and To is
  // the From header saved from the agent's INVITE, with the agent's tag. The Event id is the CSeq
  // number of the REFER, kept as $referid. The closing receive waits for the agent's 200, so one
  // NOTIFY is answered before the next goes out.
  return "  <send><![CDATA[\nNOTIFY sip:alice@" + agent + " SIP/2.0\n"
         "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
         "From: <sip:service@[local_ip]:[local_port]>;tag=[pid]SIPpTag01[call_number]\n"
         "To: [$from]\nCall-ID: [call_id]\nCSeq: " + std::to_string(cseq) + " NOTIFY\n"
         "Contact: <sip:service@[local_ip]:[local_port]>\nMax-Forwards: 70\n"
         "Event: refer;id=[$referid]\nSubscription-State: " + std::string(state) + "\n"
         "Content-Type: message/sipfrag;version=2.0\nContent-Length: [len]\n\n" + std::string(line) +
         "\n]]></send>\n" + scenario::recv_response(200);
}

// Covers the transferring side. The agent calls SIPp and sends the REFER once the call is
// confirmed; SIPp reports 180 and then 200, after which the agent has to end the call by itself.
TEST(SippTransfer, TheTransfereesNotifiesReportProgressAndItsSuccessHangsUp) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  Agent agent = transfer_agent(61);
  AgentHost host(agent);
  const std::string agent_address = to_string(host.local());
  // In the header patterns a dot stands where the angle brackets are, which would need escaping in
  // XML. The CSeq check fills two variables: for "2 REFER" $cseq gets the whole match and $referid
  // the group, "2", which the NOTIFYs put in their Event header. The scenario ends by waiting for
  // the agent's BYE.
  const std::string steps =
      scenario::recv_invite_saved(
          "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" assign_to=\"from\" />\n") +
      "  <send><![CDATA[\nSIP/2.0 200 OK\nVia:[$via]\n[last_From:]\nTo:[$to];tag=[pid]SIPpTag01[call_number]\n"
      "[last_Call-ID:]\nCSeq: 1 INVITE\nContact: <sip:service@[local_ip]:[local_port]>\n"
      "Content-Type: application/sdp\nContent-Length: [len]\n\n" + kSippSdp + "]]></send>\n" +
      scenario::recv("ACK") +
      "  <recv request=\"REFER\">\n    <action>\n"
      "      <ereg regexp=\"^ *.sip:carol@example.com. *$\" search_in=\"hdr\" header=\"Refer-To:\" "
      "check_it=\"true\" assign_to=\"target\" />\n"
      "      <ereg regexp=\"^ *.sip:alice@example.com.\" search_in=\"hdr\" header=\"Referred-By:\" "
      "check_it=\"true\" assign_to=\"by\" />\n"
      "      <ereg regexp=\"([0-9]+) REFER\" search_in=\"hdr\" header=\"CSeq:\" check_it=\"true\" "
      "assign_to=\"cseq,referid\" />\n"
      "    </action>\n  </recv>\n"
      "  <send><![CDATA[\nSIP/2.0 202 Accepted\n[last_Via:]\n[last_From:]\n[last_To:]\n[last_Call-ID:]\n"
      "[last_CSeq:]\nX-Checked: [$target][$by][$cseq]\nContent-Length: 0\n\n]]></send>\n" +
      transferee_notify(agent_address, 1, "active;expires=60", "SIP/2.0 180 Ringing") +
      transferee_notify(agent_address, 2, "terminated;reason=noresource", "SIP/2.0 200 OK") +
      scenario::recv("BYE") + ok_to_last();
  Sipp sipp(scenario::file("transferee", steps), free_udp_port());
  ASSERT_TRUE(sipp.started());
  // SIPp has to be listening before the agent's INVITE is sent.
  ASSERT_TRUE(sipp.wait_ready()) << sipp.output();

  const SocketAddress far = *SocketAddress::parse("127.0.0.1:" + std::to_string(sipp.port()));
  AccountConfig config(*core::Uri::parse("sip:alice@example.com"), *core::Uri::parse("sip:alice@" + agent_address));
  config.destination = far;
  config.transport = 1;
  const AccountId account = agent.add_account(std::move(config));
  CallRequest placing(*core::Uri::parse("sip:service@" + to_string(far)));
  placing.sdp = std::make_shared<const std::string>(kTransferOffer);
  auto call = agent.call_commands().send_invite(account, std::move(placing), host.now());
  ASSERT_TRUE(call);

  bool referred = false;
  int status = -1;
  // Runs on every turn of the host. The confirmed event stays in the log, so `referred` keeps the
  // REFER from being sent again on each later turn.
  auto done = [&] {
    if (!referred && !events_of<event::CallConfirmed>(host).empty()) {
      referred = true;
      EXPECT_TRUE(agent.transfer_commands().transfer(*call, *core::Uri::parse("sip:carol@example.com"), host.now()));
    }
    return !events_of<event::CallEnded>(host).empty() && sipp.ended(status);
  };
  ASSERT_TRUE(host.run_until(done, std::chrono::seconds(20))) << sipp.output() << transfer_log(host);
  EXPECT_EQ(status, 0) << sipp.output();
  std::vector<event::TransferProgress> progress = events_of<event::TransferProgress>(host);
  // The 180 counts as progress and the 200 that ends the subscription as the result, so each list
  // holds exactly one event.
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].status, core::StatusCode(180));
  std::vector<event::TransferDone> done_events = events_of<event::TransferDone>(host);
  ASSERT_EQ(done_events.size(), 1u);
  EXPECT_EQ(done_events[0].status, core::StatusCode(200));
  // The test never calls hangup: LocalHangup shows that the agent sent the BYE because the
  // transfer succeeded.
  EXPECT_EQ(events_of<event::CallEnded>(host).at(0).reason, CallEndReason::LocalHangup);
}

// --- SIPp as the transferor, a second SIPp as the target -----------------------

TEST(SippTransfer, AnAcceptedReferReachesTheTargetAndTheTransferorHearsEachStatus) {
  // Covers the receiving side with three parties: the transferor calls the agent and refers it to
  // the target, the agent places that call, and each status of it must come back to the transferor
  // as a NOTIFY.
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  Agent agent = transfer_agent(62);
  AgentHost host(agent);
  const std::string agent_address = to_string(host.local());
  const std::string uri = "sip:agent@" + agent_address;
  const AccountId account = agent.add_account(AccountConfig(*core::Uri::parse(uri), *core::Uri::parse(uri)));

  // The Referred-By of the REFER must turn up in the INVITE to the target. The 200 is held
  // together by the values saved from that INVITE, and the BYE expected at the end comes from the
  // agent's hangup below.
  const std::string target_steps =
      scenario::recv_invite_saved(
          "      <ereg regexp=\"^ *.sip:carol@example.com. *$\" search_in=\"hdr\" header=\"Referred-By:\" "
          "check_it=\"true\" assign_to=\"by\" />\n") +
      scenario::send({.status = "180 Ringing", .saved_invite = true}) +
      "  <send><![CDATA[\nSIP/2.0 200 OK\nVia:[$via]\n[last_From:]\nTo:[$to];tag=[pid]SIPpTag01[call_number]\n"
      "[last_Call-ID:]\nCSeq: 1 INVITE\nX-Checked: [$by]\nContact: <sip:target@[local_ip]:[local_port]>\n"
      "Content-Type: application/sdp\nContent-Length: [len]\n\n" + kSippSdp + "]]></send>\n" +
      scenario::recv("ACK") + scenario::recv("BYE") + ok_to_last();
  // The target starts first because its port goes into the transferor's Refer-To.
  Sipp target(scenario::file("target", target_steps), free_udp_port());
  ASSERT_TRUE(target.started());
  ASSERT_TRUE(target.wait_ready()) << target.output();
  const std::string target_uri = "sip:target@127.0.0.1:" + std::to_string(target.port());

  // The ACK of a 200 is a transaction of its own, so it takes a fresh branch and goes to
  // [next_url], the Contact that rrs="true" kept. The REFER has CSeq 2, hence the id=2 expected in
  // the Event header. NOTIFYs must follow for 100, 180 and 200, the last one ending the
  // subscription, and only then does the transferor send its BYE with CSeq 3.
  const std::string steps =
      "  <send retrans=\"500\"><![CDATA[\nINVITE sip:agent@[remote_ip]:[remote_port] SIP/2.0\n"
      "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
      "From: <sip:carol@example.com>;tag=[pid]SIPpTag00[call_number]\nTo: <sip:agent@[remote_ip]:[remote_port]>\n"
      "Call-ID: [call_id]\nCSeq: 1 INVITE\nContact: <sip:carol@[local_ip]:[local_port]>\nMax-Forwards: 70\n"
      "Content-Type: application/sdp\nContent-Length: [len]\n\n" + kSippSdp + "]]></send>\n" +
      "  <recv response=\"100\" optional=\"true\" />\n  <recv response=\"200\" rrs=\"true\" />\n" +
      "  <send><![CDATA[\nACK [next_url] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
      "From: <sip:carol@example.com>;tag=[pid]SIPpTag00[call_number]\n[last_To:]\nCall-ID: [call_id]\n"
      "CSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n" +
      scenario::caller_in_dialog("REFER", 2,
                                 "Refer-To: <" + target_uri + ">\nReferred-By: <sip:carol@example.com>\n") +
      scenario::recv_response(202) +
      recv_matching("NOTIFY", "trying",
                    {{"Event:", "^ *refer;id=2 *$"},
                     {"Subscription-State:", "^ *active;expires=3600 *$"},
                     {"Content-Type:", "^ *message/sipfrag;version=2.0 *$"},
                     {"body", "SIP/2.0 100 Trying"}}) +
      ok_to_last("[$trying0][$trying1][$trying2][$trying3]") +
      recv_matching("NOTIFY", "ringing", {{"body", "SIP/2.0 180 Ringing"}}) + ok_to_last("[$ringing0]") +
      recv_matching("NOTIFY", "final",
                    {{"Subscription-State:", "^ *terminated;reason=noresource *$"}, {"body", "SIP/2.0 200 OK"}}) +
      ok_to_last("[$final0][$final1]") + scenario::caller_in_dialog("BYE", 3, {}) + scenario::recv_response(200);
  // This SIPp speaks first, so there is no readiness to wait for, but the target must already be
  // listening.
  Sipp transferor(scenario::file("transferor", steps), free_udp_port(), {"-t", "u1", agent_address});
  ASSERT_TRUE(transferor.started());

  std::optional<CallHandle> call, placed;
  bool hung_up = false;
  int status = -1, target_status = -1;
  // Drives the application's side in three steps, each done once: answer the transferor, accept
  // its referral, hang up the placed call. `call`, `placed` and `hung_up` remember what is done,
  // as the host's events stay in the log between turns.
  auto done = [&] {
    if (!call)
      if (auto in = events_of<event::IncomingCall>(host); !in.empty()) {
        call = in.front().call;
        EXPECT_TRUE(agent.call_commands().answer(
            *call, std::make_shared<const Bytes>(kTransferOffer.begin(), kTransferOffer.end()), host.now()));
      }
    if (!placed)
      if (auto asked = events_of<event::TransferRequested>(host); !asked.empty()) {
        // Sends the referred call straight to the target's socket, the same address and port that
        // the Refer-To names.
        ReferralCallOptions options;
        options.transport = 1;
        options.destination = *SocketAddress::parse("127.0.0.1:" + std::to_string(target.port()));
        auto accepted =
            agent.transfer_commands().accept_referral(asked.front().call,
                                                      std::make_shared<const std::string>(kTransferOffer), options,
                                                      host.now());
        EXPECT_TRUE(accepted) << to_string(accepted.error());
        // Set even when accepting failed, so that the referral is not accepted again on every
        // later turn.
        placed = accepted ? *accepted : CallHandle{0};
      }
    // The state is polled because this hangup must wait until the target has answered; an earlier
    // one would cancel the call, and the target expects an ACK and then a BYE.
    if (placed && !hung_up &&
        agent.call_commands().call_state(*placed) == static_cast<uint8_t>(CallState::Confirmed)) {
      hung_up = true;
      EXPECT_TRUE(agent.call_commands().hangup(*placed, host.now()));
    }
    // Both SIPps have to be finished: the transferor after its own BYE, the target after the
    // agent's.
    return transferor.ended(status) && target.ended(target_status);
  };
  ASSERT_TRUE(host.run_until(done, std::chrono::seconds(25)))
      << transferor.output() << target.output() << transfer_log(host);
  EXPECT_EQ(status, 0) << transferor.output();
  EXPECT_EQ(target_status, 0) << target.output();
  (void)account;
}


// --- A referral nobody answers -----------------------------------------------------

TEST(SippTransfer, AReferralTheApplicationLeavesLapsesWith408After64T1) {
  // A REFER outside any call that the application neither accepts nor refuses: the agent must
  // answer it with 408 by itself and report the lapse.
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  // A configuration of its own, in place of unhurried_endpoint, so that T1 can be shortened: 64
  // times 50 ms is 3.2 s, well inside the 20 s wait.
  core::EndpointConfig config;
  config.timers.t1 = Duration::from_millis(50);  // the lapse comes after 3.2 s
  std::array<uint8_t, 32> entropy{};
  entropy[0] = 64;
  Agent agent = std::move(*Agent::create(config, ByteSpan(entropy.data(), entropy.size())));
  // Only this test switches referrals on; the REFER within a call in the test above is handled
  // without it.
  agent.transfer_commands().set_referrals(true);
  AgentHost host(agent);
  const std::string agent_address = to_string(host.local());
  const std::string uri = "sip:agent@" + agent_address;
  (void)agent.add_account(AccountConfig(*core::Uri::parse(uri), *core::Uri::parse(uri)));

  // The To header has no tag and no INVITE comes first, so the REFER belongs to no dialog. The
  // address in Refer-To is only reported, as nothing here accepts the referral.
  const std::string steps =
      "  <send><![CDATA[\nREFER sip:agent@[remote_ip]:[remote_port] SIP/2.0\n"
      "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
      "From: <sip:carol@example.com>;tag=[pid]SIPpTag00[call_number]\nTo: <sip:agent@[remote_ip]:[remote_port]>\n"
      "Call-ID: [call_id]\nCSeq: 1 REFER\nContact: <sip:carol@[local_ip]:[local_port]>\nMax-Forwards: 70\n"
      "Refer-To: <sip:dave@example.com>\nContent-Length: 0\n\n]]></send>\n" +
      scenario::recv_response(408, 20000);
  Sipp referrer(scenario::file("referrer", steps), free_udp_port(), {"-t", "u1", agent_address});
  ASSERT_TRUE(referrer.started());
  int status = -1;
  // Waits for the event and for SIPp's exit, since the agent's report and the arrival of the 408
  // are separate things.
  auto lapsed = [&] { return !events_of<event::ReferralLapsed>(host).empty() && referrer.ended(status); };
  ASSERT_TRUE(host.run_until(lapsed, std::chrono::seconds(20))) << referrer.output() << transfer_log(host);
  EXPECT_EQ(status, 0) << referrer.output();
  std::vector<event::ReferralRequested> asked = events_of<event::ReferralRequested>(host);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target.text(), "sip:dave@example.com");
  // The lapse must carry the id of the request, which is how an application tells which referral
  // is gone.
  EXPECT_EQ(events_of<event::ReferralLapsed>(host).at(0).referral, asked[0].referral);
}

}  // namespace
}  // namespace tovrek::ua
