// Calls SIPp places to the agent from 127.0.0.1 (a trusted peer of the
// account) and from 127.0.0.2 (not one): the IncomingCall with the caller's
// identity, the 180 with Allow, the 200's session timer, the ACK, the far
// end's BYE with its Reasons, its CANCEL, and a reliable 183 whose PRACK
// releases the answer held for it. In answered calls, DTMF INFOs both ways;
// and calls announced to the account, with SIPp also its registrar.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "testing/agent_internals.hpp"
#include "testing/loopback/agent_host.hpp"
#include "testing/peers/sipp.hpp"
#include "testing/peers/sipp_scenario.hpp"
#include "testing/sockets.hpp"
#include "tovrek-ua/announce/announce_commands.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/registration/records.hpp"

namespace tovrek::ua {
using tovrek::ua::testing::AgentInternals;
namespace {

using namespace tovrek::testing;

// Payload 0 (PCMU) is the one kIncomingOffer offers, so offer and answer have a codec in common.
// There is no direction attribute, which in SDP means sendrecv.
const std::string kAnswer =
    "v=0\r\no=- 5 5 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n";

core::SharedBytes answer_sdp() { return std::make_shared<const Bytes>(kAnswer.begin(), kAnswer.end()); }

// The entropy is a constant, so it does not differ from run to run. The result of create is
// dereferenced unchecked, so the endpoint and the 32 bytes have to be acceptable to it.
Agent incoming_agent() {
  std::array<uint8_t, 32> entropy{};
  entropy[0] = 51;
  return std::move(*Agent::create(unhurried_endpoint(), ByteSpan(entropy.data(), entropy.size())));
}

// What the agent sent, for a failure message.
std::string sent_log(const AgentHost& host) {
  std::string out;
  for (size_t i = 0; i < host.sent().size(); ++i) out.append(host.sent_text(i)).append("----\n");
  return out;
}

// The account SIPp calls: 600 s sessions, 127.0.0.1 its one trusted peer.
AccountId callee_account(Agent& agent, const AgentHost& host) {
  const std::string uri = "sip:agent@" + to_string(host.local());
  AccountConfig config(*core::Uri::parse(uri), *core::Uri::parse(uri));
  // Shorter than the 1800 s the caller proposes in the first test, which is why the 200 there has
  // to say 600.
  config.session_interval = Duration::from_secs(600);
  // The peer is given by address alone, so SIPp may call from whichever free port it gets.
  config = std::move(config).add_trusted_peer(IpAddress::v4({127, 0, 0, 1}));
  return agent.add_account(std::move(config));
}

// A receive step failing the run unless the header matches; kept in `name`.
std::string expect_header(std::string_view response, std::string_view header, std::string_view regexp,
                          std::string_view name, std::string_view more = {}) {
  // With check_it a failed match fails the SIPp call. SIPp also refuses a scenario that assigns a
  // variable and never uses it, so the caller has to use `name` in a later step. `header` includes
  // its colon, and `more` is pasted in as attributes, so it needs its leading space.
  return "  <recv response=\"" + std::string(response) + "\"" + std::string(more) +
         ">\n    <action>\n      <ereg regexp=\"" + std::string(regexp) + "\" search_in=\"hdr\" header=\"" +
         std::string(header) + "\" check_it=\"true\" assign_to=\"" + std::string(name) + "\" />\n    </action>\n"
         "  </recv>\n";
}

std::string caller_request(std::string_view method, std::string_view cseq, std::string_view extra,
                           bool tagged = false, std::string_view body = {},
                           std::string_view type = "application/sdp") {
  // Builds one request from the caller. The lines in `extra` must each end in "\n", because the
  // next header follows directly. `tagged` is for requests inside the dialog, whose To needs the
  // agent's tag. [next_url] is filled from an earlier receive step with rrs="true", so a scenario
  // needs such a step before its first PRACK, UPDATE, INFO or BYE.
  std::string out = "  <send retrans=\"500\"><![CDATA[\n";
  // A CANCEL goes where its INVITE went; the rest follow the dialog.
  const bool to_target = method == "INVITE" || method == "CANCEL";
  out.append(method).append(to_target ? " sip:agent@[remote_ip]:[remote_port]" : " [next_url]");
  out.append(" SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=");
  // A CANCEL is matched to its INVITE by the branch, so both use the same fixed string. [branch]
  // would differ from one message to the next, and is right for requests that start a transaction
  // of their own.
  out.append(method == "CANCEL" ? "z9hG4bK-[call_number]-invite" : method == "INVITE" ? "z9hG4bK-[call_number]-invite"
                                                                                       : "[branch]");
  // The tag is built from the process ID and the call number only, so it stays the same throughout
  // the call. The ACKs written out by hand elsewhere repeat this line and must change with it.
  out.append("\nFrom: \"Carol\" <sip:carol@example.com>;tag=[pid]SIPpTag00[call_number]\n");
  out.append("To: <sip:agent@[remote_ip]:[remote_port]>").append(tagged ? "[peer_tag_param]" : "").append("\n");
  out.append("Call-ID: [call_id]\nCSeq: ").append(cseq).append("\n");
  out.append("Contact: <sip:carol@[local_ip]:[local_port]>\nMax-Forwards: 70\n").append(extra);
  // A request without a body has no Content-Type; [len] lets SIPp fill in the length once its
  // keywords in the body are expanded.
  if (!body.empty()) out.append("Content-Type: ").append(type).append("\n");
  out.append("Content-Length: [len]\n\n").append(body).append("]]></send>\n");
  return out;
}

// The caller gives up: CANCEL, its 200, the INVITE's 487 and that ACK.
std::string cancel_steps() {
  // The receive steps are not optional, so the CANCEL's 200 has to come before the INVITE's 487.
  // An ACK for a refusal belongs to the INVITE's transaction: it repeats the INVITE's Request-URI,
  // branch and CSeq number, and takes its To from the 487 so as to carry the agent's tag.
  return caller_request("CANCEL", "1 CANCEL", "") + "  <recv response=\"200\" />\n  <recv response=\"487\" />\n" +
         "  <send><![CDATA[\nACK sip:agent@[remote_ip]:[remote_port] SIP/2.0\n"
         "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK-[call_number]-invite\n"
         "From: \"Carol\" <sip:carol@example.com>;tag=[pid]SIPpTag00[call_number]\n[last_To:]\n"
         "Call-ID: [call_id]\nCSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n";
}

// The brackets are SIPp keywords, so this text is an offer only once SIPp has sent it.
const std::string kIncomingOffer =
    "v=0\no=carol 1 1 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\nm=audio [auto_media_port] RTP/AVP 0\n"
    "a=rtpmap:0 PCMU/8000\n";
// Both sources send these same lines, so differences in what the agent reports come from trust
// alone. The Diversion counter of 300 has three digits where the header allows two. The Reason
// inside the History-Info URI is percent-escaped and stands for SIP;cause=302;text="Moved".
const std::string kCallerIdentity =
    "P-Asserted-Identity: \"Boss\" <sip:+15551234567;verstat=TN-Validation-Passed@example.com;user=phone>\n"
    "Diversion: <sip:old@example.com>;reason=unconditional;counter=300\n"
    "History-Info: <sip:bob@example.com?Reason=SIP%3Bcause%3D302%3Btext%3D%22Moved%22>;index=1\n"
    "Answer-Mode: Auto\n";

struct Source {
  std::string_view name;
  std::string_view ip;
  // Has to agree with `ip` and the trusted peer set in callee_account; it does not configure
  // anything itself.
  bool trusted;
  // Whether the INVITE asks for refresher=uac. The 200 must then name uac and carry Require:
  // timer.
  bool caller_refreshes;
};
void PrintTo(const Source& s, std::ostream* os) { *os << s.name; }

// The instantiation below names this suite Sources/SippCaller. That keeps it apart from the plain
// TESTs under SippCaller, which have another fixture class; GoogleTest does not allow two of those
// in one suite.
class SippCaller : public ::testing::TestWithParam<Source> {};

TEST_P(SippCaller, RungAnsweredConfirmedAndHungUpByTheCaller) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  const Source& c = GetParam();
  Agent agent = incoming_agent();
  AgentHost host(agent);
  const AccountId account = callee_account(agent, host);
  // The caller proposes 1800 s and the account wants 600 s, so the smaller value is expected back.
  // If the caller names no refresher, the agent takes the part itself and answers refresher=uas.
  const std::string expires = c.caller_refreshes ? "1800;refresher=uac" : "1800";
  const std::string answered = c.caller_refreshes ? "^ *600;refresher=uac *$" : "^ *600;refresher=uas *$";
  // The Allow pattern is anchored at both ends, so a method added, dropped or moved in the agent's
  // list fails this run. The 180 is required here, unlike the 100. The X-Checked header in the ACK
  // has no meaning for the agent: it uses the captured variables, which SIPp demands, and
  // $required may appear only in the case that assigns it.
  std::string steps =
      caller_request("INVITE", "1 INVITE", "Supported: timer\nSession-Expires: " + expires + "\n" + kCallerIdentity,
                     false, kIncomingOffer) +
      "  <recv response=\"100\" optional=\"true\" />\n" +
      expect_header("180", "Allow:", "^ *INVITE, ACK, CANCEL, BYE, OPTIONS, UPDATE, PRACK, REFER, NOTIFY, MESSAGE, INFO *$",
                    "allow") +
      "  <recv response=\"200\" rrs=\"true\">\n    <action>\n"
      "      <ereg regexp=\"" + answered + "\" search_in=\"hdr\" header=\"Session-Expires:\" check_it=\"true\" "
      "assign_to=\"expires\" />\n" +
      (c.caller_refreshes ? "      <ereg regexp=\"^ *timer *$\" search_in=\"hdr\" header=\"Require:\" "
                            "check_it=\"true\" assign_to=\"required\" />\n"
                          : "") +
      "    </action>\n  </recv>\n" +
      "  <send><![CDATA[\nACK [next_url] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
      "From: \"Carol\" <sip:carol@example.com>;tag=[pid]SIPpTag00[call_number]\n[last_To:]\nCall-ID: [call_id]\n"
      "CSeq: 1 ACK\nMax-Forwards: 70\nX-Checked: [$allow][$expires]" + std::string(c.caller_refreshes ? "[$required]" : "") +
      "\nContent-Length: 0\n\n]]></send>\n" +
      caller_request("BYE", "2 BYE", "Reason: Q.850;cause=16;text=\"Normal call clearing\"\n", true) +
      "  <recv response=\"200\" />\n";
  // The -i option sets the address SIPp calls from, and that is the whole difference between a
  // trusted and an untrusted caller.
  Sipp sipp(scenario::file("caller", steps), free_udp_port(),
            {"-i", std::string(c.ip), "-t", "u1", to_string(host.local())});
  ASSERT_TRUE(sipp.started());

  std::optional<CallHandle> call;
  int status = -1;
  // run_until calls this again and again while the events stay in the host, so `call` being set is
  // what keeps the agent from ringing and answering twice.
  auto done = [&] {
    if (!call)
      if (auto in = events_of<event::IncomingCall>(host); !in.empty()) {
        call = in.front().call;
        // Ringing comes first because the scenario insists on a 180 before the 200.
        EXPECT_TRUE(agent.call_commands().ring(*call, std::nullopt, host.now()));
        EXPECT_TRUE(agent.call_commands().answer(*call, answer_sdp(), host.now()));
      }
    // The event can be there before SIPp has read the 200 to its BYE, so the wait goes on until
    // SIPp has exited and set `status`.
    return !events_of<event::CallEnded>(host).empty() && sipp.ended(status);
  };
  ASSERT_TRUE(host.run_until(done, std::chrono::seconds(20))) << sipp.output() << sent_log(host);
  EXPECT_EQ(status, 0) << sipp.output();

  std::vector<event::IncomingCall> incoming = events_of<event::IncomingCall>(host);
  ASSERT_EQ(incoming.size(), 1u);
  EXPECT_EQ(incoming[0].account, account);
  ASSERT_TRUE(incoming[0].identity);
  const CallerIdentity& caller = incoming[0].identity->caller;
  EXPECT_EQ(caller.trusted, c.trusted);
  // An untrusted peer's P-Asserted-Identity is dropped, and with it the verstat that its number
  // carries.
  EXPECT_EQ(caller.asserted.size(), c.trusted ? 1u : 0u);
  EXPECT_EQ(caller.verstat.has_value(), c.trusted);
  // Diversion and History-Info are reported whether or not the peer is trusted.
  ASSERT_EQ(caller.diversions.size(), 1u);
  // The counter of 300 is left out, but the diversion it came with is kept.
  EXPECT_FALSE(caller.diversions[0].counter);
  ASSERT_EQ(caller.history.size(), 1u);
  EXPECT_EQ(caller.history[0].reason, Reason::sip(302, "Moved"));
  // Answer-Mode: Auto is read as answering after no delay, from the untrusted peer as well.
  EXPECT_EQ(incoming[0].identity->answering.answer_after, Duration());

  EXPECT_EQ(events_of<event::CallConfirmed>(host).size(), 1u);
  std::vector<event::CallEnded> ended = events_of<event::CallEnded>(host);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, CallEndReason::RemoteHangup);
  // The cause and text are those of the Reason header in the caller's BYE.
  EXPECT_EQ(ended[0].causes, std::vector<Reason>{Reason::q850(16, "Normal call clearing")});
}

// The names go into the test names as they are, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Sources, SippCaller,
                         ::testing::Values(Source{"TrustedPeer", "127.0.0.1", true, false},
                                           Source{"UntrustedPeerAsksToRefresh", "127.0.0.2", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SippCaller, ACancelOfTheRingingCallEndsItCancelled) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  Agent agent = incoming_agent();
  AgentHost host(agent);
  (void)callee_account(agent, host);
  // The 180 is required before the CANCEL goes out, so the agent is certain to have rung by then.
  const std::string steps = caller_request("INVITE", "1 INVITE", "", false, kIncomingOffer) +
                            "  <recv response=\"100\" optional=\"true\" />\n  <recv response=\"180\" />\n" +
                            cancel_steps();
  Sipp sipp(scenario::file("cancel", steps), free_udp_port(), {"-t", "u1", to_string(host.local())});
  ASSERT_TRUE(sipp.started());
  // The call is rung once and never answered, so the CANCEL finds the INVITE still open.
  bool rung = false;
  int status = -1;
  auto done = [&] {
    if (!rung)
      if (auto in = events_of<event::IncomingCall>(host); !in.empty()) {
        rung = true;
        EXPECT_TRUE(agent.call_commands().ring(in.front().call, std::nullopt, host.now()));
      }
    return !events_of<event::CallEnded>(host).empty() && sipp.ended(status);
  };
  ASSERT_TRUE(host.run_until(done, std::chrono::seconds(20))) << sipp.output() << sent_log(host);
  EXPECT_EQ(status, 0) << sipp.output();
  // Cancelled is a reason of its own, distinct from the RemoteHangup that a BYE gives.
  EXPECT_EQ(events_of<event::CallEnded>(host).at(0).reason, CallEndReason::Cancelled);
}

TEST(SippCaller, ThePrackOfAReliable183ReleasesTheHeldAnswer) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  Agent agent = incoming_agent();
  AgentHost host(agent);
  (void)callee_account(agent, host);
  // The RAck joins the RSeq taken from the 183 with the INVITE's CSeq: an RSeq of 7 gives "7 1
  // INVITE". The first 200 is the PRACK's and the second the INVITE's. The 183 needs rrs because
  // the PRACK already goes to [next_url], well before the final answer. The ACK goes back to CSeq
  // 1, while the BYE moves on to 3.
  const std::string steps =
      caller_request("INVITE", "1 INVITE", "Supported: 100rel\n", false, kIncomingOffer) +
      "  <recv response=\"100\" optional=\"true\" />\n" +
      expect_header("183", "RSeq:", "[0-9]+", "rseq", " rrs=\"true\"") +
      caller_request("PRACK", "2 PRACK", "RAck: [$rseq] 1 INVITE\n", true) +
      "  <recv response=\"200\" />\n  <recv response=\"200\" rrs=\"true\" />\n" +
      "  <send><![CDATA[\nACK [next_url] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
      "From: \"Carol\" <sip:carol@example.com>;tag=[pid]SIPpTag00[call_number]\n[last_To:]\nCall-ID: [call_id]\n"
      "CSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n" +
      caller_request("BYE", "3 BYE", "", true) + "  <recv response=\"200\" />\n";
  Sipp sipp(scenario::file("prack", steps), free_udp_port(), {"-t", "u1", to_string(host.local())});
  ASSERT_TRUE(sipp.started());
  std::optional<CallHandle> call;
  bool held = false;
  int status = -1;
  auto done = [&] {
    if (!call)
      if (auto in = events_of<event::IncomingCall>(host); !in.empty()) {
        call = in.front().call;
        // Ringing with an SDP gives a 183; the tests that pass nullopt get a 180.
        EXPECT_TRUE(agent.call_commands().ring(*call, answer_sdp(), host.now()));
        EXPECT_TRUE(agent.call_commands().answer(*call, answer_sdp(), host.now()));
        // Taken right after answer returns, within the same callback: the answer was accepted, yet
        // no 200 had been sent. Looking only at the end would miss this, since the PRACK has
        // released the 200 by then.
        held = host.sent_with("SIP/2.0 200 ").empty();
      }
    return !events_of<event::CallEnded>(host).empty() && sipp.ended(status);
  };
  ASSERT_TRUE(host.run_until(done, std::chrono::seconds(20))) << sipp.output() << sent_log(host);
  EXPECT_EQ(status, 0) << sipp.output();
  EXPECT_TRUE(held);
  EXPECT_EQ(events_of<event::CallConfirmed>(host).size(), 1u);
}

// The caller's UPDATE in the early dialog of a reliable 183 (RFC 3311
// section 5.1): answered 200 with an answer, before the call is answered;
// the caller then gives up with a CANCEL.
TEST(SippCaller, AnUpdateInTheEarlyDialogOfAReliable183IsAnswered) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  Agent agent = incoming_agent();
  AgentHost host(agent);
  (void)callee_account(agent, host);
  // The same session as in kIncomingOffer with its version raised from 1 to 2, as a changed
  // description needs. With sendonly the caller puts the agent on hold.
  const std::string update_offer =
      "v=0\no=carol 1 2 IN IP4 [local_ip]\ns=-\nc=IN IP4 [local_ip]\nt=0 0\nm=audio [auto_media_port] RTP/AVP 0\n"
      "a=rtpmap:0 PCMU/8000\na=sendonly\n";
  // An offer of sendonly has to be answered with recvonly. The CANCEL at the end still has CSeq 1,
  // because it names the INVITE and not the UPDATE. The Reference element counts as a use of
  // `answered`, which no message echoes here.
  const std::string steps =
      caller_request("INVITE", "1 INVITE", "Supported: 100rel\n", false, kIncomingOffer) +
      "  <recv response=\"100\" optional=\"true\" />\n" +
      expect_header("183", "RSeq:", "[0-9]+", "rseq", " rrs=\"true\"") +
      caller_request("PRACK", "2 PRACK", "RAck: [$rseq] 1 INVITE\n", true) + "  <recv response=\"200\" />\n" +
      caller_request("UPDATE", "3 UPDATE", "", true, update_offer) +
      "  <recv response=\"200\">\n    <action>\n" + scenario::ereg("", "a=recvonly", "answered") +
      "    </action>\n  </recv>\n" +
      cancel_steps() + "  <Reference variables=\"answered\" />\n";
  Sipp sipp(scenario::file("early-update", steps), free_udp_port(), {"-t", "u1", to_string(host.local())});
  ASSERT_TRUE(sipp.started());
  bool rung = false;
  int status = -1;
  auto done = [&] {
    if (!rung)
      if (auto in = events_of<event::IncomingCall>(host); !in.empty()) {
        rung = true;
        // The SDP makes this the reliable 183 whose early dialog carries the UPDATE. The call is
        // not answered, so the CANCEL can still end it.
        EXPECT_TRUE(agent.call_commands().ring(in.front().call, answer_sdp(), host.now()));
      }
    return !events_of<event::CallEnded>(host).empty() && sipp.ended(status);
  };
  ASSERT_TRUE(host.run_until(done, std::chrono::seconds(20))) << sipp.output() << sent_log(host);
  EXPECT_EQ(status, 0) << sipp.output() << sent_log(host);
  auto changes = events_of<event::SessionChanged>(host);
  // Required before back(), which is undefined on an empty vector. Only the last change is looked
  // at, because that is the state the UPDATE left behind.
  ASSERT_FALSE(changes.empty());
  EXPECT_TRUE(changes.back().hold.remote);
  EXPECT_EQ(events_of<event::CallEnded>(host).at(0).reason, CallEndReason::Cancelled);
}

// Rings and answers the first IncomingCall once it is there; its call.
std::optional<CallHandle> answer_first_call(Agent& agent, AgentHost& host, std::optional<CallHandle>& call) {
  // `call` belongs to the caller and remembers that the work is done: the first pass that finds an
  // IncomingCall fills it, and later passes leave the agent alone. This makes the function fit for
  // a condition that is polled.
  if (!call)
    if (auto in = events_of<event::IncomingCall>(host); !in.empty()) {
      call = in.front().call;
      EXPECT_TRUE(agent.call_commands().ring(*call, std::nullopt, host.now()));
      EXPECT_TRUE(agent.call_commands().answer(*call, answer_sdp(), host.now()));
    }
  return call;
}

std::string confirmed_call_steps() {
  // Leaves SIPp in a confirmed call, with [next_url] set by the rrs on the 200. The 180 is
  // optional here, as these tests are not about ringing. CSeq 1 is used up, so the caller's next
  // request starts at 2.
  return caller_request("INVITE", "1 INVITE", "", false, kIncomingOffer) +
         "  <recv response=\"100\" optional=\"true\" />\n" +
         "  <recv response=\"180\" optional=\"true\" />\n  <recv response=\"200\" rrs=\"true\" />\n" +
         "  <send><![CDATA[\nACK [next_url] SIP/2.0\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
         "From: \"Carol\" <sip:carol@example.com>;tag=[pid]SIPpTag00[call_number]\n[last_To:]\nCall-ID: [call_id]\n"
         "CSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n";
}

// `bodies` and `digits` must be of equal length: SIPp waits for one INFO per body, and the test
// expects one INFO and one event per digit. `keys` may be longer, if the first answer stops the
// rest.
struct DtmfCase {
  std::string_view name;
  std::string_view keys;
  // A plain body is the digit alone; otherwise it has a Signal line and a Duration line.
  bool plain;
  std::string_view type;
  std::vector<std::string> bodies;  // what SIPp looks for, one INFO each, POSIX extended
  std::string_view first_status;    // SIPp's answer to the first; the rest get 200
  std::vector<char> digits;         // of the DtmfSent events
};
void PrintTo(const DtmfCase& c, std::ostream* os) { *os << c.name; }

class SippDtmf : public ::testing::TestWithParam<DtmfCase> {};

// SIPp delays each 200: an INFO sent before it would arrive while SIPp
// waits, which fails its run.
TEST_P(SippDtmf, KeysGoAsInfosEachAfterThePreviousAnswer) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  const DtmfCase& c = GetParam();
  Agent agent = incoming_agent();
  AgentHost host(agent);
  (void)callee_account(agent, host);
  std::string steps = confirmed_call_steps();
  // The index makes the variable names differ, for example b0, d0 and t0 for the first INFO, so
  // that each match is kept and used on its own. The Signal patterns are not anchored and would
  // also accept a longer value; the exact bodies are compared after the run.
  for (size_t i = 0; i < c.bodies.size(); ++i) {
    const std::string n = std::to_string(i);
    steps += "  <recv request=\"INFO\">\n    <action>\n      <ereg regexp=\"" + c.bodies[i] +
             "\" search_in=\"body\" check_it=\"true\" assign_to=\"b" + n + "\" />\n" +
             (c.plain ? std::string()
                      : "      <ereg regexp=\"Duration=100\" search_in=\"body\" check_it=\"true\" assign_to=\"d" + n +
                            "\" />\n") +
             "      <ereg regexp=\"^ *" + std::string(c.type) +
             " *$\" search_in=\"hdr\" header=\"Content-Type:\" check_it=\"true\" assign_to=\"t" + n +
             "\" />\n    </action>\n  </recv>\n" + scenario::pause(300);
    // Echoes the captured variables so that SIPp accepts the scenario. The d variable exists only
    // for relay bodies and would be unknown in a plain case.
    const std::string checked = "X-Checked: [$b" + n + "][$t" + n + "]" + (c.plain ? "" : "[$d" + n + "]") + "\n";
    steps += scenario::send({.status = i == 0 ? c.first_status : "200 OK", .tag = false, .contact = false,
                             .extra = checked});
  }
  // Here the agent hangs up, so SIPp receives the BYE and answers it.
  steps += scenario::recv("BYE") + scenario::send({.status = "200 OK", .tag = false, .contact = false}) +
           scenario::pause(100);
  Sipp sipp(scenario::file("dtmf", steps), free_udp_port(), {"-t", "u1", to_string(host.local())});
  ASSERT_TRUE(sipp.started());

  std::optional<CallHandle> call;
  bool sending = false, hung_up = false;
  int status = -1;
  auto done = [&] {
    answer_first_call(agent, host, call);
    // Waits for the caller's ACK, reported as CallConfirmed, so the keys are sent in an
    // established call. `sending` keeps later passes from queueing them again.
    if (call && !sending && !events_of<event::CallConfirmed>(host).empty()) {
      sending = true;
      EXPECT_TRUE(agent.call_commands().send_dtmf(*call, c.keys, c.plain, 0, host.now()));
    }
    // The number of events is not enough. In the busy case it is reached after the first digit,
    // when the other four could still be queued. Only when the call's queue is gone is it certain
    // that nothing more will go out, and the INFO count below then means something.
    if (!hung_up && events_of<event::DtmfSent>(host).size() == c.digits.size() &&
        !AgentInternals::calls(agent).tables().dtmf_queues.contains(*call)) {
      hung_up = true;
      EXPECT_TRUE(agent.call_commands().hangup(*call, host.now()));
    }
    return !events_of<event::CallEnded>(host).empty() && sipp.ended(status);
  };
  ASSERT_TRUE(host.run_until(done, std::chrono::seconds(30))) << sipp.output() << sent_log(host);
  EXPECT_EQ(status, 0) << sipp.output() << sent_log(host);
  std::vector<size_t> infos = host.sent_with("INFO ");
  ASSERT_EQ(infos.size(), c.digits.size()) << sent_log(host);
  for (size_t i = 0; i < infos.size(); ++i) {
    std::string_view info = host.sent_text(infos[i]);
    // For the key 'a' of the relay case this is "Signal=A\r\nDuration=100\r\n": the digit is sent
    // in upper case.
    const std::string body = c.plain ? std::string(1, c.digits[i])
                                     : "Signal=" + std::string(1, c.digits[i]) + "\r\nDuration=100\r\n";
    // The 4 steps over the CRLFCRLF that ends the headers.
    EXPECT_EQ(info.substr(info.find("\r\n\r\n") + 4), body);
  }
  std::vector<event::DtmfSent> outcomes = events_of<event::DtmfSent>(host);
  ASSERT_EQ(outcomes.size(), c.digits.size());
  for (size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i].digit, c.digits[i]);
    // std::stoi stops at the first character that is no digit, so "486 Busy Here" gives 486. Only
    // the first INFO gets that status.
    EXPECT_EQ(outcomes[i].status.code(), i == 0 ? std::stoi(std::string(c.first_status)) : 200);
  }
}

// In the last case five keys are asked for and the first is answered 486. One INFO and one event
// are expected, so the remaining four are dropped, not retried.
INSTANTIATE_TEST_SUITE_P(
    Forms, SippDtmf,
    ::testing::Values(
        DtmfCase{"Relay", "1a#", false, "application/dtmf-relay",
                 {"Signal=1", "Signal=A", "Signal=#"},
                 "200 OK", {'1', 'A', '#'}},
        DtmfCase{"Plain", "A", true, "application/dtmf", {"^A$"}, "200 OK", {'A'}},
        DtmfCase{"BusyFirstOfFiveSendsNoMore", "12345", false, "application/dtmf-relay",
                 {"Signal=1"}, "486 Busy Here", {'1'}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SippCaller, DtmfInfosAreAnswered200AndReportedOr400) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  Agent agent = incoming_agent();
  AgentHost host(agent);
  (void)callee_account(agent, host);
  const std::string relay = "application/dtmf-relay";
  struct Sent {
    std::string body;
    std::string_view type;
    std::string_view status;
  };
  // The first body shows that names are read in any case, with spaces around "=". The refused ones
  // have a second Signal, a Duration of 10001 and a Signal of two characters. The last is a plain
  // digit in lower case.
  const std::vector<Sent> infos = {{"signal = 5\nDURATION= 250\n", relay, "200"},
                                   {"Signal=1\nSignal=2\n", relay, "400"},
                                   {"Signal=1\nDuration=10001\n", relay, "400"},
                                   {"Signal=12\n", relay, "400"},
                                   {"a\n", "application/dtmf", "200"}};
  std::string steps = confirmed_call_steps();
  // The INVITE had 1. The five INFOs take 2 to 6, which leaves 7 for the BYE.
  int cseq = 2;
  for (const Sent& info : infos) {
    steps += caller_request("INFO", std::to_string(cseq++) + " INFO", "", true, info.body, info.type);
    steps += "  <recv response=\"" + std::string(info.status) + "\" />\n";
  }
  steps += caller_request("BYE", std::to_string(cseq) + " BYE", "", true) + "  <recv response=\"200\" />\n";
  Sipp sipp(scenario::file("dtmf in", steps), free_udp_port(), {"-t", "u1", to_string(host.local())});
  ASSERT_TRUE(sipp.started());

  std::optional<CallHandle> call;
  int status = -1;
  auto done = [&] {
    answer_first_call(agent, host, call);
    return !events_of<event::CallEnded>(host).empty() && sipp.ended(status);
  };
  ASSERT_TRUE(host.run_until(done, std::chrono::seconds(30))) << sipp.output() << sent_log(host);
  EXPECT_EQ(status, 0) << sipp.output() << sent_log(host);
  std::vector<event::DtmfReceived> got = events_of<event::DtmfReceived>(host);
  // Only the two INFOs answered 200 are reported. The three 400s leave no event, and the call goes
  // on after them.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].digit, '5');
  EXPECT_EQ(got[0].held_ms, 250u);
  EXPECT_EQ(got[1].digit, 'A');
  // A plain body says nothing about duration, so none is made up.
  EXPECT_EQ(got[1].held_ms, std::nullopt);
}

// SIPp as the account's registrar (answering every REGISTER) and as callers
// reaching the account through it (127.0.0.1) or from elsewhere (127.0.0.2).
TEST(SippAnnounced, CallsFromTheServerAnswerAnnouncementsInEitherOrder) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  Agent agent = incoming_agent();
  AgentHost host(agent);
  std::string registrar_steps;
  // One round for each announcement the account makes below, three in all. The answer returns the
  // agent's own Contact with expires=3600 added, so the binding far outlasts the 20 s skipped
  // later on.
  for (int i = 0; i < 3; ++i)
    registrar_steps += scenario::recv("REGISTER") +
                       scenario::send({.status = "200 OK", .contact = false,
                                       .extra = "[last_Contact:];expires=3600\n"});
  Sipp registrar(scenario::file("registrar", registrar_steps + scenario::pause(100)), free_udp_port());
  ASSERT_TRUE(registrar.started());
  ASSERT_TRUE(registrar.wait_ready()) << registrar.output();

  const std::string uri = "sip:agent@" + to_string(host.local());
  AccountConfig config(*core::Uri::parse(uri), *core::Uri::parse(uri));
  config.registrar = *core::Uri::parse("sip:127.0.0.1:" + std::to_string(registrar.port()));
  // This address is also what makes a caller count as coming from the server. The callers use
  // ports other than the registrar's, so the port plays no part in it.
  config.destination = SocketAddress(IpAddress::v4({127, 0, 0, 1}), registrar.port());
  config.transport = 1;
  const AccountId account = agent.add_account(std::move(config));
  const core::Uri carol = *core::Uri::parse("sips:carol@example.com:5061");

  // Waits until exactly n REGISTERs have gone out and the last is answered. A surplus one would
  // never satisfy the comparison and would show as a timeout.
  auto registered = [&](size_t n) {
    return host.run_until(
        [&] {
          return host.sent_with("REGISTER ").size() == n &&
                 !AgentInternals::registrations(agent).table().at(account).in_flight;
        },
        std::chrono::seconds(15));
  };
  auto a1 = agent.announce_commands().announce(account, carol, host.now());
  ASSERT_TRUE(a1);
  ASSERT_TRUE(registered(1)) << registrar.output();
  auto a2 = agent.announce_commands().announce(account, carol, host.now());
  ASSERT_TRUE(a2);
  ASSERT_TRUE(registered(2)) << registrar.output();
  // No call is waiting yet, so the announcement has none to name.
  EXPECT_FALSE(a1->call);
  EXPECT_EQ(a2->announcement, a1->announcement + 1);

  // Each caller's INVITE is refused once it is there.
  size_t refused = 0;
  // `first` runs for each new call before it is refused, while the call is still waiting for an
  // answer; left empty, it is skipped.
  auto call_from = [&](std::string_view ip, const std::function<void(CallHandle)>& first = {}) {
    // Hanging up an unanswered call gives the 486 expected here. The ACK repeats the INVITE's
    // branch and Request-URI, as an ACK for a refusal must.
    const std::string steps = caller_request("INVITE", "1 INVITE", "", false, kIncomingOffer) +
                              "  <recv response=\"100\" optional=\"true\" />\n  <recv response=\"486\" />\n" +
                              "  <send><![CDATA[\nACK sip:agent@[remote_ip]:[remote_port] SIP/2.0\n"
                              "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK-[call_number]-invite\n"
                              "From: \"Carol\" <sip:carol@example.com>;tag=[pid]SIPpTag00[call_number]\n[last_To:]\n"
                              "Call-ID: [call_id]\nCSeq: 1 ACK\nMax-Forwards: 70\nContent-Length: 0\n\n]]></send>\n";
    Sipp caller(scenario::file("announced caller", steps), free_udp_port(),
                {"-i", std::string(ip), "-t", "u1", to_string(host.local())});
    EXPECT_TRUE(caller.started());
    int status = -1;
    auto done = [&] {
      std::vector<event::IncomingCall> in = events_of<event::IncomingCall>(host);
      for (; refused < in.size(); ++refused) {
        if (first) first(in[refused].call);
        EXPECT_TRUE(agent.call_commands().hangup(in[refused].call, host.now()));
      }
      return caller.ended(status);
    };
    EXPECT_TRUE(host.run_until(done, std::chrono::seconds(20))) << caller.output() << sent_log(host);
    EXPECT_EQ(status, 0) << caller.output();
  };

  call_from("127.0.0.1");
  std::vector<std::string> kinds;
  for (const Event& e : host.events())
    if (e.get<event::CallAnnounced>() || e.get<event::IncomingCall>()) kinds.emplace_back(kind_name(e));
  // The announcement has to be reported before the call it belongs to; other kinds of event are
  // passed over.
  EXPECT_EQ(kinds, (std::vector<std::string>{"CallAnnounced", "IncomingCall"}));
  std::vector<event::CallAnnounced> announced = events_of<event::CallAnnounced>(host);
  ASSERT_EQ(announced.size(), 1u);
  // Two announcements for the same caller are open, and the call takes the older one.
  EXPECT_EQ(announced[0].announcement.id, a1->announcement);
  EXPECT_EQ(announced[0].call, events_of<event::IncomingCall>(host).at(0).call);

  // The same From from elsewhere is an ordinary call.
  call_from("127.0.0.2");
  // The INVITE is the same apart from its source address. It is reported as a call and leaves the
  // second announcement open.
  EXPECT_EQ(events_of<event::IncomingCall>(host).size(), 2u);
  EXPECT_EQ(events_of<event::CallAnnounced>(host).size(), 1u);

  // Moves the host's time on by 20 s without waiting for it. No call from the server has used the
  // second announcement, so it is now reported missing, with those 20 s as the time waited.
  host.skip(Duration::from_secs(20));
  ASSERT_TRUE(host.run_until([&] { return !events_of<event::AnnouncedCallMissing>(host).empty(); },
                             std::chrono::seconds(10)));
  std::vector<event::AnnouncedCallMissing> missing = events_of<event::AnnouncedCallMissing>(host);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].announcement.id, a2->announcement);
  EXPECT_EQ(missing[0].waited, Duration::from_secs(20));

  // The call first, then its announcement: announce answers with the call.
  std::optional<Agent::Announced> a3;
  call_from("127.0.0.1", [&](CallHandle) {
    // An account that does not exist is refused. The attempt uses up no number, as the next
    // announcement is still one above the second.
    EXPECT_FALSE(agent.announce_commands().announce(account + 1, carol, host.now()));
    auto made = agent.announce_commands().announce(account, carol, host.now());
    // Kept outside the callback, so that a failure is caught by the ASSERT after the call and not
    // by reading an empty result.
    if (made) a3 = *made;
  });
  ASSERT_TRUE(a3);
  // The third incoming call of the test, after the announced one and the one from elsewhere.
  EXPECT_EQ(a3->call, events_of<event::IncomingCall>(host).at(2).call);
  EXPECT_EQ(a3->announcement, a2->announcement + 1);
  ASSERT_TRUE(registered(3)) << registrar.output();
  int status = -1;
  // The registrar exits by itself after its third answer and a short pause; status 0 shows that
  // each REGISTER it waited for came.
  ASSERT_TRUE(host.run_until([&] { return registrar.ended(status); }, std::chrono::seconds(10)));
  EXPECT_EQ(status, 0) << registrar.output();
}

}  // namespace
}  // namespace tovrek::ua
