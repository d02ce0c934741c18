// A placed call against SIPp as the far end, and kamailio forking it to
// two SIPp UASs: progress and its states, reliable provisionals and their
// PRACK, the 2xx and its ACK, the hang-up BYE's Reason, and the branch that
// answers after another won.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "testing/loopback/agent_host.hpp"
#include "testing/peers/kamailio.hpp"
#include "testing/peers/kamailio_fork.hpp"
#include "testing/peers/sipp.hpp"
#include "testing/peers/sipp_scenario.hpp"
#include "testing/sockets.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek-ua/call/request.hpp"

namespace tovrek::ua {
namespace {

using namespace tovrek::testing;

// Serves as the caller's offer and, in the reliable provisional test, as its answer. Lines end in
// CRLF because the agent is handed the text as a finished body, and that test compares the end of
// the PRACK with it byte for byte.
const std::string kSippCallOffer =
    "v=0\r\no=- 5 5 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n";

// The Via lines of the INVITE as its receive step kept them: one of the
// caller's, or a proxy's above it.
constexpr std::string_view kSavedVia = "Via:[$via]\n";
// A response has to return the Via lines in the order they were received: the proxy's first, the
// caller's second.
constexpr std::string_view kSavedVias = "Via:[$via1]\nVia:[$via2]\n";

// A response to the saved INVITE carrying SIPp's SDP.
std::string send_with_sdp(std::string_view status, std::string_view extra = {},
                          std::string_view vias = kSavedVia) {
  // Via and To come from variables saved at the INVITE, because the last message received may by
  // then be a PRACK or CANCEL with a Via of its own. CSeq is written out for the same reason,
  // which relies on the agent numbering its INVITE 1. The tag is the same in each response, so a
  // 183 and the 200 after it belong to one dialog.
  std::string out = "  <send><![CDATA[\nSIP/2.0 ";
  out.append(status).append("\n").append(vias).append("[last_From:]\nTo:[$to];tag=[pid]SIPpTag01[call_number]\n");
  out.append("[last_Call-ID:]\nCSeq: 1 INVITE\n").append(extra);
  out.append("Contact: <sip:sipp@[local_ip]:[local_port]>\nContent-Type: application/sdp\nContent-Length: [len]\n\n");
  out.append("v=0\no=- 9 9 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\nm=audio [auto_media_port] RTP/AVP 0\n");
  return out.append("]]></send>\n");
}

// A receive step failing the run unless the header matches.
std::string recv_checked(std::string_view method, std::string_view header, std::string_view regexp) {
  // The pattern is placed in an XML attribute, so a quote in it has to be written as &quot;. Each
  // step assigns the same variable, and SIPp rejects a scenario that mentions a variable just
  // once: two checked steps satisfy it, while a scenario with a single one has to use the variable
  // somewhere else.
  return "  <recv request=\"" + std::string(method) + "\">\n    <action>\n      <ereg regexp=\"" +
         std::string(regexp) + "\" search_in=\"hdr\" header=\"" + std::string(header) +
         "\" check_it=\"true\" assign_to=\"checked\" />\n    </action>\n  </recv>\n";
}

Agent call_loopback_agent() {
  std::array<uint8_t, 32> entropy{};
  // The entropy is the same on each run, so nothing in these tests varies through the agent's
  // seed.
  entropy[0] = 11;
  return std::move(*Agent::create(unhurried_endpoint(), ByteSpan(entropy.data(), entropy.size())));
}

AccountConfig account_towards(const AgentHost& host, const SocketAddress& far) {
  AccountConfig config(*core::Uri::parse("sip:alice@example.com"),
                       *core::Uri::parse("sip:alice@" + to_string(host.local())));
  // Requests go to this address whatever their Request-URI says. The fork test depends on it: its
  // URI names the first UAS while the account points at the proxy.
  config.destination = far;
  config.transport = 1;
  return config;
}

CallRequest offer_to(const SocketAddress& far, bool offer = true) {
  CallRequest request(*core::Uri::parse("sip:service@" + to_string(far)));
  // Without an offer the INVITE carries no SDP, which leaves it to the far end to make the offer
  // in a reliable response.
  if (offer) request.sdp = std::make_shared<const std::string>(kSippCallOffer);
  return request;
}

template <class T>
std::vector<T> host_events(const AgentHost& host) {
  // Returns copies in the order the host holds its events, so a result stays valid while the host
  // runs on. It covers the events since the start of the test, not just those since the last wait.
  std::vector<T> out;
  for (const Event& e : host.events())
    if (const T* t = e.get<T>()) out.push_back(*t);
  return out;
}

// The ACK must be empty because offer and answer were already exchanged in the INVITE and the
// responses. The pattern for the BYE is anchored at both ends, so its Reason line may hold the two
// reasons in this order and nothing more. The 200 to the BYE adds no tag, since the To of a
// request inside the dialog already has one.
const std::string kProgressThenAnswer = scenario::file(
    "progress then answer",
    scenario::recv_invite_saved() + scenario::send({.status = "150 Queued", .saved_invite = true}) +
        scenario::send({.status = "180 Ringing", .saved_invite = true}) + send_with_sdp("183 Session Progress") +
        send_with_sdp("200 OK") + recv_checked("ACK", "Content-Length:", "^ *0 *$") +
        recv_checked("BYE", "Reason:", "^ *SIP;cause=480;text=&quot;gone&quot;, Q.850;cause=16 *$") +
        scenario::send({.status = "200 OK", .tag = false, .contact = false}) + scenario::pause(100));

// SIPp checks the ACK and BYE through its scenario and reports through its exit code; the test
// itself checks the events on the agent's side.
TEST(SippCall, ProgressStatesThenConfirmedAndAByeWithOneJoinedReason) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  Agent agent = call_loopback_agent();
  AgentHost host(agent);
  Sipp sipp(kProgressThenAnswer, free_udp_port());
  ASSERT_TRUE(sipp.started());
  // The INVITE is sent only after this, so that it does not arrive at a port SIPp has yet to open.
  ASSERT_TRUE(sipp.wait_ready()) << sipp.output();
  uint16_t port = sipp.port();
  const SocketAddress far(IpAddress::v4({127, 0, 0, 1}), port);
  AccountConfig config = account_towards(host, far);
  AccountId account = agent.add_account(std::move(config));
  auto call = agent.call_commands().send_invite(account, offer_to(far), host.now());
  ASSERT_TRUE(call) << to_string(call.error());
  // Gives the call a Reason header of its own, to compete with the reasons passed at hang-up. The
  // scenario's anchored pattern fails the run if cause=600 turns up in the line it checks.
  ASSERT_TRUE(agent.call_commands().set_call_headers(*call, std::vector<std::pair<core::HeaderName, std::string>>{
                                                {core::HeaderName::other("Reason"), "SIP;cause=600"}}));

  ASSERT_TRUE(host.run_until([&] { return !host_events<event::CallConfirmed>(host).empty(); },
                             std::chrono::seconds(15)))
      << sipp.output();
  std::vector<CallState> states;
  for (const auto& p : host_events<event::CallProgress>(host)) states.push_back(p.state);
  // One entry for each provisional response, in order: 150 gives Calling, 180 gives Ringing, and
  // 183 with SDP gives EarlyMedia. The 200 is reported as CallConfirmed and adds no entry. As the
  // whole list is compared, a state reported twice would fail too.
  EXPECT_EQ(states, (std::vector<CallState>{CallState::Calling, CallState::Ringing, CallState::EarlyMedia}));
  // The INVITE carried the offer, so the far end's SDP is the answer and the host owes none.
  EXPECT_FALSE(host_events<event::CallConfirmed>(host)[0].answer_wanted);

  ASSERT_TRUE(agent.call_commands().hangup_for(*call, {Reason::sip(480, "gone"), Reason::q850(16)}, host.now()));
  int status = -1;
  // The host has to keep running here, because the BYE and its 200 pass while it does. SIPp pauses
  // after sending that 200, so the host can read it before the child's end stops the loop.
  ASSERT_TRUE(host.run_until([&] { return sipp.ended(status); }, std::chrono::seconds(15))) << sipp.output();
  EXPECT_EQ(status, 0) << sipp.output();
  std::vector<event::CallEnded> ended = host_events<event::CallEnded>(host);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, CallEndReason::LocalHangup);
}

// Reliable provisionals: a bodiless 180 PRACKed at once, then a 183 whose
// offer the host answers in the PRACK.
const std::string kReliableOffer = scenario::file(
    "reliable provisionals",
    scenario::recv_invite_saved() +
        scenario::send({.status = "180 Ringing", .saved_invite = true, .extra = "Require: 100rel\nRSeq: 1\n"}) +
        recv_checked("PRACK", "RAck:", "^ *1 1 INVITE *$") + scenario::send({.status = "200 OK", .tag = false}) +
        send_with_sdp("183 Session Progress", "Require: 100rel\nRSeq: 2\n") +
        recv_checked("PRACK", "Content-Type:", "^ *application/sdp *$") +
        scenario::send({.status = "200 OK", .tag = false}) +
        scenario::send({.status = "486 Busy Here", .saved_invite = true}) + scenario::recv("ACK") +
        scenario::pause(100));

// SIPp makes the offer in this call. The first PRACK must acknowledge RSeq 1 of INVITE 1, hence
// the "1 1 INVITE" its scenario looks for; the second must carry SDP. The host's answer is the
// only command given between the INVITE and the 486.
TEST(SippCall, AReliable180IsPrackedAtOnceAndAnOfferIn183WaitsForTheHostsAnswer) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  Agent agent = call_loopback_agent();
  AgentHost host(agent);
  Sipp sipp(kReliableOffer, free_udp_port());
  ASSERT_TRUE(sipp.started());
  ASSERT_TRUE(sipp.wait_ready()) << sipp.output();
  uint16_t port = sipp.port();
  const SocketAddress far(IpAddress::v4({127, 0, 0, 1}), port);
  AccountId account = agent.add_account(account_towards(host, far));
  auto call = agent.call_commands().send_invite(account, offer_to(far, /*offer=*/false), host.now());
  ASSERT_TRUE(call) << to_string(call.error());

  // True once a progress event asks the host for an answer, which here is the one for the 183 with
  // the offer.
  auto wanted = [&] {
    for (const auto& p : host_events<event::CallProgress>(host))
      if (p.answer_wanted) return true;
    return false;
  };
  ASSERT_TRUE(host.run_until(wanted, std::chrono::seconds(15))) << sipp.output();
  std::vector<event::CallProgress> progress = host_events<event::CallProgress>(host);
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_FALSE(progress[0].answer_wanted);
  EXPECT_EQ(progress[1].state, CallState::EarlyMedia);
  // Two reliable responses have arrived but only the 180 is acknowledged. The PRACK for the 183 is
  // held back, because its body is the answer the host has not given yet.
  EXPECT_EQ(host.sent_with("PRACK ").size(), 1u);

  // Hands over the answer, which releases the second PRACK. The call takes bytes, so the string is
  // copied into a Bytes object.
  ASSERT_TRUE(agent.call_commands().accept_session_change(
      *call, std::make_shared<const Bytes>(kSippCallOffer.begin(), kSippCallOffer.end()), host.now()));
  int status = -1;
  ASSERT_TRUE(host.run_until([&] { return sipp.ended(status); }, std::chrono::seconds(15))) << sipp.output();
  EXPECT_EQ(status, 0) << sipp.output();
  std::vector<size_t> pracks = host.sent_with("PRACK ");
  ASSERT_EQ(pracks.size(), 2u);
  // The SDP must reach the wire exactly as the host gave it, as the last part of the message.
  EXPECT_TRUE(std::string(host.sent_text(pracks[1])).ends_with(kSippCallOffer));
  // The end of the SIPp process and the agent's event are separate things, so the event gets a
  // wait of its own before it is read.
  ASSERT_TRUE(host.run_until([&] { return !host_events<event::CallEnded>(host).empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(host_events<event::CallEnded>(host)[0].status, core::StatusCode(486));
}

// The callee's UPDATE in the early dialog of its reliable 183 (RFC 3311
// section 5.1): it holds the caller, and the call answers it 200 by itself
// before the 486 ends the call.
const std::string kEarlyUpdate = scenario::file(
    "early update",
    scenario::recv_invite_saved(
        "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" assign_to=\"from\" />\n"
        "      <ereg regexp=\"sip:[^&gt;]*\" search_in=\"hdr\" header=\"Contact:\" assign_to=\"contact\" />\n") +
        send_with_sdp("183 Session Progress", "Require: 100rel\nRSeq: 1\n") + scenario::recv("PRACK") +
        scenario::send({.status = "200 OK", .tag = false}) +
        "  <send retrans=\"500\"><![CDATA[\nUPDATE [$contact] SIP/2.0\n"
        "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
        "From:[$to];tag=[pid]SIPpTag01[call_number]\nTo:[$from]\n[last_Call-ID:]\nCSeq: 1 UPDATE\n"
        "Contact: <sip:sipp@[local_ip]:[local_port]>\nMax-Forwards: 70\nContent-Type: application/sdp\n"
        "Content-Length: [len]\n\nv=0\no=- 9 10 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\n"
        "m=audio [auto_media_port] RTP/AVP 0\na=sendonly\n]]></send>\n"
        "  <recv response=\"200\">\n    <action>\n" + scenario::ereg("", "a=recvonly", "answered") +
        "    </action>\n  </recv>\n" + scenario::send({.status = "486 Busy Here", .saved_invite = true}) +
        scenario::recv("ACK") + "  <Reference variables=\"from,contact,answered\" />\n" + scenario::pause(100));

// Once the INVITE is sent the test gives no more commands, so the 200 to the UPDATE can only come
// from the agent itself. SIPp's a=sendonly must be answered with a=recvonly, which the scenario
// checks, and shows up here as a remote hold.
TEST(SippCall, AnUpdateInTheEarlyDialogOfAReliable183IsAnswered) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  Agent agent = call_loopback_agent();
  AgentHost host(agent);
  Sipp sipp(kEarlyUpdate, free_udp_port());
  ASSERT_TRUE(sipp.started());
  ASSERT_TRUE(sipp.wait_ready()) << sipp.output();
  uint16_t port = sipp.port();
  const SocketAddress far(IpAddress::v4({127, 0, 0, 1}), port);
  AccountId account = agent.add_account(account_towards(host, far));
  // The offer goes out in the INVITE, so the SDP in the 183 completes that exchange and the far
  // end is free to make a new offer in its UPDATE.
  auto call = agent.call_commands().send_invite(account, offer_to(far), host.now());
  ASSERT_TRUE(call) << to_string(call.error());
  int status = -1;
  // Both conditions are needed: the exit code shows that SIPp went through all its steps, and
  // CallEnded is read further down.
  ASSERT_TRUE(host.run_until([&] { return sipp.ended(status) && !host_events<event::CallEnded>(host).empty(); },
                             std::chrono::seconds(15)))
      << sipp.output();
  EXPECT_EQ(status, 0) << sipp.output();
  std::vector<event::SessionChanged> changes = host_events<event::SessionChanged>(host);
  ASSERT_FALSE(changes.empty());
  // The number of session changes is left open; the last one has to show the hold made by the
  // UPDATE.
  EXPECT_TRUE(changes.back().hold.remote);
  EXPECT_EQ(host_events<event::CallEnded>(host)[0].status, core::StatusCode(486));
}

// The INVITE's receive step behind a proxy: both Via lines and the To kept.
const std::string kRecvProxiedInvite =
    "  <recv request=\"INVITE\">\n    <action>\n"
    "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"Via:\" occurrence=\"1\" assign_to=\"via1\" />\n"
    "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"Via:\" occurrence=\"2\" assign_to=\"via2\" />\n"
    "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"To:\" assign_to=\"to\" />\n"
    "    </action>\n  </recv>\n";

// Two UASs behind a forking proxy: the first rings and answers; the second
// rings, answers the CANCEL and then the INVITE all the same.
const std::string kFirstBranch = scenario::file(
    "first branch",
    kRecvProxiedInvite + send_with_sdp("180 Ringing", {}, kSavedVias) + scenario::pause(1500) +
        send_with_sdp("200 OK", {}, kSavedVias) + scenario::recv("ACK") + scenario::recv("BYE") +
        scenario::send({.status = "200 OK", .tag = false, .contact = false}) + scenario::pause(100));

// Plays a 200 that crosses with the CANCEL. The 200 to the INVITE needs the saved Via lines, since
// the last request received is then the CANCEL, which the proxy sends with only its own Via. The
// agent must still acknowledge this answer and then end it with a BYE that names the reason.
const std::string kLateBranch = scenario::file(
    "late branch",
    kRecvProxiedInvite + send_with_sdp("180 Ringing", {}, kSavedVias) + scenario::recv("CANCEL") +
        scenario::send({.status = "200 OK", .tag = false, .contact = false}) +
        send_with_sdp("200 OK", {}, kSavedVias) + scenario::recv("ACK") +
        recv_checked("BYE", "Reason:", "^ *SIP;cause=200;text=&quot;Call completed elsewhere&quot; *$") +
        // SIPp refuses a variable read only once.
        scenario::send({.status = "200 OK", .tag = false, .contact = false, .extra = "X-Checked: [$checked]\n"}) +
        scenario::pause(100));

// The first UAS waits 1500 ms between its 180 and its 200, which gives the second time to ring, so
// that the agent knows both branches before one wins. The proxy then cancels the second, which
// answers regardless.
TEST(KamailioFork, TheFirst200ConfirmsTheOtherBranchIsLostAndItsLate200IsHungUp) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  if (!Kamailio::available()) GTEST_SKIP() << "kamailio is not installed";
  Sipp first(kFirstBranch, free_udp_port());
  Sipp late(kLateBranch, free_udp_port());
  ASSERT_TRUE(first.started() && late.started());
  ASSERT_TRUE(first.wait_ready()) << first.output();
  ASSERT_TRUE(late.wait_ready()) << late.output();
  const uint16_t first_port = first.port(), late_port = late.port();
  // The proxy starts last because its configuration names the ports of both UASs.
  Kamailio proxy([&](uint16_t port) { return kamailio_fork_config(port, first_port, late_port); });
  ASSERT_TRUE(proxy.started());
  ASSERT_TRUE(proxy.wait_ready()) << proxy.output();

  Agent agent = call_loopback_agent();
  AgentHost host(agent);
  const SocketAddress via(IpAddress::v4({127, 0, 0, 1}), proxy.port());
  AccountId account = agent.add_account(account_towards(host, via));
  CallRequest request(*core::Uri::parse("sip:service@127.0.0.1:" + std::to_string(first_port)));
  request.sdp = std::make_shared<const std::string>(kSippCallOffer);
  auto call = agent.call_commands().send_invite(account, std::move(request), host.now());
  ASSERT_TRUE(call) << to_string(call.error());

  int first_status = -1, late_status = -1;
  ASSERT_TRUE(host.run_until([&] { return !host_events<event::CallConfirmed>(host).empty(); },
                             std::chrono::seconds(20)))
      << proxy.output() << first.output() << late.output();
  std::vector<event::CallForked> forked = host_events<event::CallForked>(host);
  // Two branches make one fork event: the first to ring keeps the handle send_invite returned, and
  // the other gets a sibling handle.
  ASSERT_EQ(forked.size(), 1u);
  EXPECT_EQ(forked[0].call, *call);
  const CallHandle winner = host_events<event::CallConfirmed>(host)[0].call;
  // Either 180 may arrive first, so the original handle can belong to either branch. If the late
  // one rang first, the winner is the sibling and the original call is the loser.
  const CallHandle loser = winner == *call ? forked[0].sibling : *call;
  std::vector<event::CallEnded> ended = host_events<event::CallEnded>(host);
  // The loser has already ended when the winner is confirmed; its end does not wait for the late
  // 200.
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].call, loser);
  EXPECT_EQ(ended[0].reason, CallEndReason::ForkLost);

  // The late branch is seen through to its BYE while the winner is still up and before the test
  // hangs up anything, so that BYE is the agent's own doing.
  ASSERT_TRUE(host.run_until([&] { return late.ended(late_status); }, std::chrono::seconds(20)))
      << proxy.output() << late.output();
  EXPECT_EQ(late_status, 0) << late.output();
  // The first UAS is still waiting for a BYE, and this hang-up of the winner supplies it.
  ASSERT_TRUE(agent.call_commands().hangup(winner, host.now()));
  ASSERT_TRUE(host.run_until([&] { return first.ended(first_status); }, std::chrono::seconds(20)))
      << first.output();
  EXPECT_EQ(first_status, 0) << first.output();
  // The late 200 was acknowledged and ended without being reported to the host as a second
  // confirmed call.
  EXPECT_EQ(host_events<event::CallConfirmed>(host).size(), 1u);
}

}  // namespace
}  // namespace tovrek::ua
