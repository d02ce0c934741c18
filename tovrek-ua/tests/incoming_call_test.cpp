// A received call followed from its INVITE, with the caller played by
// datagrams from a loopback peer: the refusals in their order, ringing,
// answering with the session timer, reliable provisionals, the ACK, BYE and
// CANCEL, Replaces, and redirection.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "received_call_fixture.hpp"
#include "testing/agent_internals.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek-ua/call/call_focus.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/call/redirect.hpp"

namespace tovrek::ua::testing {
namespace {

// The two descriptions differ in origin, address and port, so a message's body shows which side
// wrote it.
const std::string kCallerSdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.9\r\ns=-\r\nc=IN IP4 127.0.0.9\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";
const std::string kAnswerSdp =
    "v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 5000 RTP/AVP 0\r\n";

// --- Refusals ----------------------------------------------------------------

struct IncomingRefusal {
  // Becomes the last part of the test's name, where the framework takes only letters, digits and
  // underscores, and must be unique in the suite.
  std::string_view name;
  std::string extra;
  std::string body;
  // Matched with a space on either side, directly after the SIP version, so it has to be the whole
  // status code.
  std::string_view status;
  std::string_view field_name;  // empty: the refusal names no field
  std::string_view field_value;
};
// The test framework finds this by argument lookup and prints the row's name in a failure instead
// of the raw bytes of the struct.
void PrintTo(const IncomingRefusal& r, std::ostream* os) { *os << r.name; }

// The fixture is not itself parameterized, so the parameter comes in through a second base.
class Refusals : public ReceivedCall, public ::testing::WithParamInterface<IncomingRefusal> {};

TEST_P(Refusals, TheFirstFailedCheckAnswersAndNoCallIsLeft) {
  const IncomingRefusal& c = GetParam();
  EXPECT_FALSE(invite("refused", c.extra, c.body));
  std::vector<std::string> out = answers();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].starts_with("SIP/2.0 " + std::string(c.status) + " ")) << out[0];
  if (!c.field_name.empty()) {
    EXPECT_EQ(field(out[0], c.field_name), std::string(c.field_value));
  }
  // A refused INVITE must leave no record behind, otherwise refused callers would pile up as calls
  // that nothing ends.
  EXPECT_TRUE(AgentInternals::calls(a).call_ids().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Checks, Refusals,
    ::testing::Values(
        IncomingRefusal{"UnknownRequirements", "Require: foo, bar\r\n", "", "420", "Unsupported", "foo, bar"},
        IncomingRefusal{"GruuWithoutInstanceId", "Require: gruu\r\n", "", "420", "Unsupported", "gruu"},
        IncomingRefusal{"RequireBeforeTheInterval", "Require: foo\r\nSession-Expires: 30\r\n", "", "420", "Unsupported",
                        "foo"},
        IncomingRefusal{"Gzip", kSdpType + "Content-Encoding: gzip\r\n", kCallerSdp, "415", "Accept-Encoding",
                        "identity"},
        IncomingRefusal{"TextBody", "Content-Type: text/plain\r\n", "hello", "415", "Accept", "application/sdp"},
        IncomingRefusal{"SdpRefusedBeforeAnyType", "Accept: application/sdp;q=0, */*\r\n", "", "406", "", ""},
        IncomingRefusal{"SdpWithAParameterIsMoreSpecific", "Accept: application/sdp;level=1;q=0, application/sdp\r\n",
                        "", "406", "", ""},
        IncomingRefusal{"OnlyHtml", "Accept: text/html\r\n", "", "406", "", ""},
        IncomingRefusal{"TaglessReplaces", "Replaces: abc;to-tag=x\r\n", "", "400", "", ""},
        IncomingRefusal{"TwoReplaces", "Replaces: a;to-tag=x;from-tag=y, b;to-tag=x;from-tag=y\r\n", "", "400", "", ""},
        IncomingRefusal{"UnknownReplaces", "Replaces: nothing;to-tag=x;from-tag=y\r\n", "", "481", "", ""},
        IncomingRefusal{"IntervalTooSmall", "Session-Expires: 89\r\n", "", "422", "Min-SE", "90"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Accepted {
  std::string_view name;
  std::string extra;
  std::string body;
};
void PrintTo(const Accepted& c, std::ostream* os) { *os << c.name; }

class Acceptance : public ReceivedCall, public ::testing::WithParamInterface<Accepted> {};

TEST_P(Acceptance, TheInviteBecomesAnIncomingCall) {
  const Accepted& c = GetParam();
  std::optional<CallHandle> call = invite("accepted", c.extra, c.body);
  ASSERT_TRUE(call);
  // The agent neither rings nor answers on its own; that is left to the ring and answer commands.
  EXPECT_TRUE(answers().empty());
  // The state comes back as a plain number, so the enumerator is cast to compare with it.
  EXPECT_EQ(a.call_commands().call_state(*call), static_cast<uint8_t>(CallState::Incoming));
  EXPECT_EQ(a.call_account(*call), account);
}

INSTANTIATE_TEST_SUITE_P(
    Checks, Acceptance,
    ::testing::Values(Accepted{"RequirementsInCapitals", "Require: TIMER, 100Rel\r\n", ""},
                      Accepted{"OptionalTextBodyIsNoBody",
                               "Content-Type: text/plain\r\nContent-Disposition: render;handling=optional\r\n", "hi"},
                      Accepted{"GzipWithoutBody", "Content-Encoding: gzip\r\n", ""},
                      Accepted{"SdpAfterARefusedRange", "Accept: application/*;q=0.0, application/sdp\r\n", ""},
                      Accepted{"IntervalAtTheFloor", "Session-Expires: 90\r\n", ""},
                      Accepted{"UnreadableOffer", kSdpType, "not a description"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReceivedCall, AnInviteToNoAccountIsACallReadUntrusted) {
  std::string text = request("INVITE", "sip:someone@127.0.0.1", "stranger",
                             "P-Asserted-Identity: <sip:boss@example.com>\r\n");
  // The request is built with the account's address in To, so that is rewritten as well; otherwise
  // only the request line would name the stranger. The 15 is the length of the text searched for.
  text.replace(text.find("To: <sip:agent@"), 15, "To: <sip:someone@");
  // Drops events gathered earlier, so the count below belongs to this INVITE alone.
  seen.clear();
  from_peer(text);
  std::vector<event::IncomingCall> calls = all_of<event::IncomingCall>(seen);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].account);
  // The call has a handle and can be looked up, but it belongs to no account. Code that takes an
  // account from a call must allow for that.
  EXPECT_FALSE(a.call_account(calls[0].call));
  ASSERT_TRUE(calls[0].identity);
  // With no account to vouch for the sender, the P-Asserted-Identity in the INVITE is not taken
  // over: the caller is untrusted and the asserted list stays empty.
  EXPECT_FALSE(calls[0].identity->caller.trusted);
  EXPECT_TRUE(calls[0].identity->caller.asserted.empty());
}

// --- What the INVITE says of the far end ----------------------------------------

struct PeerCase {
  std::string_view name;
  // Takes the place of the whole line, including its line end, so a row can use the compact form
  // or name two contacts.
  std::string contact;  // the INVITE's Contact line
  std::string extra;
  std::optional<std::string_view> focus;
  bool allows_update;
};
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class PeerCapabilities : public ReceivedCall, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(PeerCapabilities, TheFirstContactNamesTheFocusAndAllowNamesUpdate) {
  const PeerCase& c = GetParam();
  std::string text = request("INVITE", "sip:agent@127.0.0.1", "peer", c.extra);
  // The 36 is the length of the Contact line that the fixture writes, its CR LF included. If that
  // line changes, find returns npos and replace throws, so the rows cannot run on the wrong
  // contact unnoticed.
  text.replace(text.find("Contact: <sip:peer@192.0.2.9:5080>\r\n"), 36, c.contact);
  seen.clear();
  from_peer(text);
  std::vector<event::IncomingCall> calls = all_of<event::IncomingCall>(seen);
  ASSERT_EQ(calls.size(), 1u);
  // Looked up with at, which throws for an unknown call instead of adding an empty record that the
  // checks below would then read.
  const CallRecord& record = AgentInternals::calls(std::as_const(a)).tables().calls.at(calls[0].call);
  if (c.focus) {
    ASSERT_TRUE(record.links.focus_uri);
    EXPECT_EQ(record.links.focus_uri->text(), *c.focus);
  } else {
    EXPECT_FALSE(record.links.focus_uri);
  }
  EXPECT_EQ(record.signalling.allows_update, c.allows_update);
}

// The isfocus parameter counts in any case and in the compact header, but only as a whole
// parameter name: neither the display name "isfocus" nor the parameter isfocused is enough. Only
// the first contact is read, so a focus in second place is ignored. The stored URI leaves the
// parameter out. UPDATE is found in Allow with or without a space after the comma.
INSTANTIATE_TEST_SUITE_P(
    Contacts, PeerCapabilities,
    ::testing::Values(
        PeerCase{"PlainContact", "Contact: <sip:peer@192.0.2.9:5080>\r\n", "", std::nullopt, false},
        PeerCase{"Focus", "Contact: <sip:conf@192.0.2.9:5080>;isfocus\r\n", "Allow: INVITE, UPDATE\r\n",
                 "sip:conf@192.0.2.9:5080", true},
        PeerCase{"CompactFocusInCapitals", "m: <sip:conf@192.0.2.9:5080>;IsFocus\r\n", "Allow: INVITE\r\n",
                 "sip:conf@192.0.2.9:5080", false},
        PeerCase{"TheWordInTheDisplayName", "Contact: \"isfocus\" <sip:peer@192.0.2.9:5080>\r\n", "", std::nullopt,
                 false},
        PeerCase{"ALongerParameter", "Contact: <sip:peer@192.0.2.9:5080>;isfocused\r\n", "", std::nullopt, false},
        PeerCase{"OnlyTheSecondIsAFocus", "Contact: <sip:peer@192.0.2.9:5080>, <sip:conf@192.0.2.9>;isfocus\r\n",
                 "", std::nullopt, false},
        PeerCase{"UpdateInAllow", "Contact: <sip:peer@192.0.2.9:5080>\r\n", "Allow: ACK,UPDATE\r\n", std::nullopt,
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReceivedCall, AContactWithoutTheParameterClearsTheFocusAndNoContactKeepsIt) {
  std::string text = request("INVITE", "sip:agent@127.0.0.1", "refocus");
  text.replace(text.find("Contact: <sip:peer@192.0.2.9:5080>\r\n"), 36,
               "Contact: <sip:conf@192.0.2.9:5080>;isfocus\r\n");
  seen.clear();
  from_peer(text);
  std::vector<event::IncomingCall> calls = all_of<event::IncomingCall>(seen);
  ASSERT_EQ(calls.size(), 1u);
  const CallHandle call = calls[0].call;
  // Builds a response as it would arrive within the call. The argument is either empty or a
  // complete Contact line with its CR LF, because it is placed directly before Content-Length.
  auto message = [](std::string contact) {
    std::string t = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK-r\r\n"
                    "From: <sip:agent@127.0.0.1>;tag=a\r\nTo: <sip:peer@192.0.2.9>;tag=p\r\nCall-ID: refocus\r\n"
                    "CSeq: 2 UPDATE\r\n" +
                    contact + "Content-Length: 0\r\n\r\n";
    return *core::RawMessage::from_bytes(Bytes(t.begin(), t.end()));
  };
  // Looks the record up again on each use, so the checks see what the last message did to it.
  auto focus = [&] { return AgentInternals::calls(std::as_const(a)).tables().calls.at(call).links.focus_uri; };
  ASSERT_TRUE(focus());
  // The message goes straight to the focus code, so no UPDATE transaction has to be played out.
  // Without a Contact it says nothing about the focus, and the known one must survive.
  AgentInternals::calls(a).focus().contact_isfocus(call, message(""));
  ASSERT_TRUE(focus());
  EXPECT_EQ(focus()->text(), "sip:conf@192.0.2.9:5080");
  // A Contact that is present but lacks the parameter does say something: the far end is no longer
  // a focus.
  AgentInternals::calls(a).focus().contact_isfocus(call, message("Contact: <sip:peer@192.0.2.9:5080>\r\n"));
  EXPECT_FALSE(focus());
}

// --- Ringing, answering and the session timer ---------------------------------

struct TimerCase {
  std::string_view name;
  std::string extra;
  // With nullopt the 200 must carry no Session-Expires at all.
  std::optional<std::string_view> session_expires;
  bool require_timer;
};
void PrintTo(const TimerCase& c, std::ostream* os) { *os << c.name; }

class AnswerTimer : public ReceivedCall, public ::testing::WithParamInterface<TimerCase> {};

TEST_P(AnswerTimer, The200CarriesTheNegotiatedInterval) {
  const TimerCase& c = GetParam();
  // The offer's Content-Type follows the row's own header lines, so each extra has to end with CR
  // LF or be empty.
  std::optional<CallHandle> call = invite("timer", c.extra + kSdpType, kCallerSdp);
  ASSERT_TRUE(call);
  // Ringing without a description gives a plain 180. With one it would be a 183 and the state
  // EarlyMedia.
  ASSERT_TRUE(a.call_commands().ring(*call, std::nullopt, kStart));
  std::string ringing = only(sent(), "180");
  EXPECT_EQ(field(ringing, "Allow"), kAllowLine);
  EXPECT_EQ(a.call_commands().call_state(*call), static_cast<uint8_t>(CallState::Ringing));

  ASSERT_TRUE(a.call_commands().answer(*call, shared(kAnswerSdp), kStart));
  std::string ok = only(sent(), "200");
  // Expected in every row, even where the caller does not support the timer and the 200 names no
  // interval.
  EXPECT_EQ(field(ok, "Supported"), "timer");
  EXPECT_EQ(field(ok, "Session-Expires"),
            c.session_expires ? std::optional<std::string>(std::string(*c.session_expires)) : std::nullopt);
  // The 200 requires the timer only where the caller is the one to refresh, since the session then
  // depends on the caller doing so.
  EXPECT_EQ(field(ok, "Require"), c.require_timer ? std::optional<std::string>("timer") : std::nullopt);
  EXPECT_EQ(field(ok, "Content-Type"), "application/sdp");
  // Answered but not yet acknowledged: a second answer is refused.
  auto again = a.call_commands().answer(*call, shared(kAnswerSdp), kStart);
  ASSERT_FALSE(again);
  // Until the ACK arrives the call still counts as ringing, although its 200 has been sent. The
  // refusal therefore names that state.
  EXPECT_EQ(to_string(again.error()), "the call is ringing");
}

// The account's own interval is 600. The shorter of the two intervals wins, so 1800 gives 600 and
// 120 gives 120, and the result is then raised to the caller's Min-SE: 600 becomes 900. The callee
// refreshes unless the caller asks to. Without the timer option in Supported, even an asked
// interval of 1800 is left unanswered.
INSTANTIATE_TEST_SUITE_P(
    Intervals, AnswerTimer,
    ::testing::Values(
        TimerCase{"AccountsShorterIntervalCalleeRefreshes", "Supported: timer\r\nSession-Expires: 1800\r\n",
                  "600;refresher=uas", false},
        TimerCase{"CallerAsksToRefresh", "Supported: timer\r\nSession-Expires: 1800;refresher=uac\r\n",
                  "600;refresher=uac", true},
        TimerCase{"NoIntervalAskedTakesTheAccounts", "Supported: timer\r\n", "600;refresher=uas", false},
        TimerCase{"ShorterAskedIntervalWins", "Supported: timer\r\nSession-Expires: 120\r\n", "120;refresher=uas",
                  false},
        // RFC 4028 section 9: never below what the caller will accept.
        TimerCase{"NeverBelowTheCallersMinSe", "Supported: timer\r\nSession-Expires: 1800\r\nMin-SE: 900\r\n",
                  "900;refresher=uas", false},
        TimerCase{"NoTimerOption", "Session-Expires: 1800\r\n", std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReceivedCall, TheAckConfirmsOnceAndTheBye200EndsWithItsReasons) {
  std::optional<CallHandle> call = invite("bye", kSdpType, kCallerSdp);
  ASSERT_TRUE(call);
  ASSERT_TRUE(a.call_commands().answer(*call, shared(kAnswerSdp), kStart));
  std::string ok = only(sent(), "200");
  // The 200 is passed along because a request within the call needs the tag that the agent put
  // into it.
  from_peer(in_dialog("ACK", "bye", ok, 1));
  from_peer(in_dialog("ACK", "bye", ok, 1));  // a retransmitted ACK
  EXPECT_EQ(all_of<event::CallConfirmed>(seen).size(), 1u);
  EXPECT_EQ(a.call_commands().call_state(*call), static_cast<uint8_t>(CallState::Confirmed));

  // Both reasons have the protocol Q.850, so only the first, cause 16, is expected in the event.
  from_peer(in_dialog("BYE", "bye", ok, 2,
                      "Reason: Q.850;cause=16;text=\"Normal call clearing\"\r\nReason: Q.850;cause=17\r\n"));
  EXPECT_EQ(status_line(only(sent(), "200")), "SIP/2.0 200 OK");
  std::vector<event::CallEnded> ended = all_of<event::CallEnded>(seen);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, CallEndReason::RemoteHangup);
  ASSERT_EQ(ended[0].causes.size(), 1u);  // the first of each protocol
  EXPECT_EQ(ended[0].causes[0], Reason::q850(16, "Normal call clearing"));
  // The state reported once the call is gone. It is no value of a live call.
  EXPECT_EQ(a.call_commands().call_state(*call), 255);
}

TEST_F(ReceivedCall, AByeForNoCallIsAnswered481) {
  // The tag belongs to no call, so the BYE claims a dialog that the agent does not have.
  from_peer(request("BYE", "sip:agent@127.0.0.1", "nobody", {}, {}, 2, "unknown-tag"));
  EXPECT_EQ(status_line(only(sent(), "481")), "SIP/2.0 481 Call/Transaction Does Not Exist");
}

TEST_F(ReceivedCall, ACancelEndsTheRingingCallAsCancelledWithItsReason) {
  std::optional<CallHandle> call = invite("cancel");
  ASSERT_TRUE(call);
  ASSERT_TRUE(a.call_commands().ring(*call, std::nullopt, kStart));
  (void)sent();
  std::string cancel = request("CANCEL", "sip:agent@127.0.0.1", "cancel",
                               "Reason: SIP;cause=200;text=\"Call completed elsewhere\"\r\n");
  // A CANCEL is matched to its INVITE by the branch in Via. The fixture ends the branch with the
  // sequence number and the method, so the method has to be swapped back. Both texts are 8
  // characters long.
  cancel.replace(cancel.find("-1CANCEL"), 8, "-1INVITE");
  from_peer(cancel);
  std::vector<std::string> out = sent();
  // The INVITE itself gets this final answer; the CANCEL is a transaction of its own.
  only(out, "487");
  std::vector<event::CallEnded> ended = all_of<event::CallEnded>(seen);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, CallEndReason::Cancelled);
  EXPECT_EQ(ended[0].causes, std::vector<Reason>{Reason::sip(200, "Call completed elsewhere")});
}

TEST_F(ReceivedCall, AHangUpBeforeTheAckSendsByeOnTheAckNot486) {
  std::optional<CallHandle> call = invite("early-hangup", kSdpType, kCallerSdp);
  ASSERT_TRUE(call);
  ASSERT_TRUE(a.call_commands().answer(*call, shared(kAnswerSdp), kStart));
  std::string ok = only(sent(), "200");
  // The 200 has already left, so the call can no longer be refused, and a callee may not send BYE
  // before the ACK arrives. The hang-up is accepted and remembered.
  ASSERT_TRUE(a.call_commands().hangup(*call, kStart));
  for (const std::string& m : sent()) EXPECT_FALSE(m.starts_with("SIP/2.0 486")) << m;
  from_peer(in_dialog("ACK", "early-hangup", ok, 1));
  std::vector<std::string> out = sent();
  // The loop above emptied the queue, so a BYE sent too early would be missing here. Exactly one
  // message leaves on the ACK.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].starts_with("BYE sip:peer@192.0.2.9:5080 SIP/2.0\r\n")) << out[0];
  // The ACK arrives for a call already hung up, so it must not be reported as confirmed.
  EXPECT_TRUE(all_of<event::CallConfirmed>(seen).empty());
}

TEST_F(ReceivedCall, AnOfferInTheAckAnswersThe200sOffer) {
  // The INVITE has no body, so the description in the 200 is the offer and the one in the ACK is
  // the answer to it.
  std::optional<CallHandle> call = invite("late-offer");
  ASSERT_TRUE(call);
  ASSERT_TRUE(a.call_commands().answer(*call, shared(kAnswerSdp), kStart));
  std::string ok = only(sent(), "200");
  from_peer(in_dialog("ACK", "late-offer", ok, 1, kSdpType, kCallerSdp));
  EXPECT_EQ(all_of<event::CallConfirmed>(seen).size(), 1u);
  // The caller's description can only have come from the ACK.
  ASSERT_TRUE(AgentInternals::calls(a).tables().calls.at(*call).offer_answer.remote_sdp);
}

TEST_F(ReceivedCall, A200WhoseAckNeverComesEndsTheCallWithAByeAtTimerL) {
  std::optional<CallHandle> call = invite("unacknowledged", kSdpType, kCallerSdp);
  ASSERT_TRUE(call);
  ASSERT_TRUE(a.call_commands().answer(*call, shared(kAnswerSdp), kStart));
  (void)sent();
  // Timer L runs for 64 times T1, which is 32 s with the usual T1 of 500 ms. The ticks at 31 s and
  // 33 s lie on either side of it.
  a.handle_timeout(kStart + Duration::from_secs(31));
  // Events raised by a timeout are still queued in the agent, so they are moved into `seen` by
  // hand before it is searched.
  for (Event& e : events()) seen.push_back(std::move(e));
  EXPECT_TRUE(all_of<event::CallEnded>(seen).empty());
  a.handle_timeout(kStart + Duration::from_secs(33));
  for (Event& e : events()) seen.push_back(std::move(e));
  std::vector<event::CallEnded> ended = all_of<event::CallEnded>(seen);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].call, *call);
  EXPECT_EQ(ended[0].reason, CallEndReason::Unreachable);
  // Searched for among all messages, because retransmissions of the unacknowledged 200 may have
  // left in the same time.
  bool bye = false;
  for (const std::string& m : sent()) bye = bye || m.starts_with("BYE sip:peer@192.0.2.9:5080 ");
  EXPECT_TRUE(bye);
  EXPECT_EQ(a.call_commands().call_state(*call), 255);
}

// --- Reliable provisionals -----------------------------------------------------

TEST_F(ReceivedCall, AnAnswerWaitsForThePrackOfAReliable183WithADescription) {
  std::optional<CallHandle> call = invite("prack", "Supported: 100rel, timer\r\n" + kSdpType, kCallerSdp);
  ASSERT_TRUE(call);
  // With a description the provisional is a 183, and as the caller supports 100rel it is sent
  // reliably.
  ASSERT_TRUE(a.call_commands().ring(*call, shared(kAnswerSdp), kStart));
  std::string early = only(sent(), "183");
  EXPECT_EQ(field(early, "Require"), "100rel");
  ASSERT_TRUE(field(early, "RSeq"));
  EXPECT_EQ(a.call_commands().call_state(*call), static_cast<uint8_t>(CallState::EarlyMedia));

  // The command succeeds at once although nothing leaves yet. Success means that the answer was
  // accepted, not that it was sent.
  ASSERT_TRUE(a.call_commands().answer(*call, shared(kAnswerSdp), kStart));
  EXPECT_TRUE(answers().empty());  // held for the PRACK

  // RAck repeats the RSeq of the 183, then the sequence number and method of the INVITE it belongs
  // to. This is what ties the PRACK to that provisional.
  from_peer(in_dialog("PRACK", "prack", early, 2, "RAck: " + *field(early, "RSeq") + " 1 INVITE\r\n"));
  std::vector<std::string> out = sent();
  // The order matters: first the answer to the PRACK, then the held 200 to the INVITE.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NE(field(out[0], "CSeq")->find("PRACK"), std::string::npos) << out[0];
  EXPECT_EQ(status_line(out[1]), "SIP/2.0 200 OK");
  EXPECT_EQ(field(out[1], "CSeq"), "1 INVITE");
  // The held 200 still carries the description that was given to the answer command.
  EXPECT_TRUE(out[1].ends_with(kAnswerSdp));
}

TEST_F(ReceivedCall, ARinging180Under100relDoesNotHoldTheAnswer) {
  std::optional<CallHandle> call = invite("prack-180", "Require: 100rel\r\n");
  ASSERT_TRUE(call);
  ASSERT_TRUE(a.call_commands().ring(*call, std::nullopt, kStart));
  // The RSeq shows that this 180 is sent reliably too. Only the missing description sets it apart
  // from the 183 above.
  EXPECT_TRUE(field(only(sent(), "180"), "RSeq"));
  ASSERT_TRUE(a.call_commands().answer(*call, std::nullopt, kStart));
  // No PRACK has been sent by now, and the 200 leaves all the same.
  only(sent(), "200");
}

// --- Replaces ------------------------------------------------------------------

// Answers a received call and acknowledges the 200, which it answers.
std::string answered_and_acknowledged(ReceivedCall& t, CallHandle call, std::string_view call_id) {
  // EXPECT and not ASSERT, because a fatal assertion can only be used in a function that returns
  // nothing.
  EXPECT_TRUE(t.a.call_commands().answer(call, shared(kAnswerSdp), kStart));
  std::string ok = t.only(t.sent(), "200");
  t.from_peer(t.in_dialog("ACK", call_id, ok, 1));
  return ok;
}

// Takes everything after ";tag=", whose length is the 5, up to the end of the field. The response
// must have a tag in To, and the tag must be the last parameter.
std::string to_tag(const std::string& response) {
  const std::string to = *field(response, "To");
  return to.substr(to.find(";tag=") + 5);
}

TEST_F(ReceivedCall, ReplacesFromTheSamePeerReplacesFromAnotherPortIsForbidden) {
  std::optional<CallHandle> first = invite("replaced", kSdpType, kCallerSdp);
  ASSERT_TRUE(first);
  const std::string ok = answered_and_acknowledged(*this, *first, "replaced");
  // The tags are named as the agent sees them: to-tag is its own, taken from the 200, and from-tag
  // is the one the caller chose.
  const std::string replaces = "Replaces: replaced;to-tag=" + to_tag(ok) + ";from-tag=p1\r\n";

  // Names the call and both tags correctly but comes from port 5999. Knowing the identifiers is
  // not enough: the INVITE has to come from the peer of the call it wants to replace.
  EXPECT_FALSE(invite("intruder", replaces, {}, sa("127.0.0.9:5999")));
  EXPECT_EQ(status_line(only(sent(), "403")), "SIP/2.0 403 Forbidden");
  EXPECT_EQ(a.admission().screened_refused_by_replaces, 1u);

  std::optional<CallHandle> second = invite("replacing", replaces + kSdpType, kCallerSdp);
  ASSERT_TRUE(second);
  // The INVITE alone does not touch the first call. It is replaced when the second one is
  // answered.
  ASSERT_TRUE(a.call_commands().answer(*second, shared(kAnswerSdp), kStart));
  std::vector<std::string> out = sent();
  only(out, "200");
  // The replaced call is hung up by BYE in its own dialog.
  ASSERT_FALSE(out.empty());
  // The BYE is the last message out, after the 200 of the new call, so the old call ends only once
  // the new one is answered.
  EXPECT_TRUE(out.back().starts_with("BYE sip:peer@192.0.2.9:5080 ")) << out.back();
  EXPECT_NE(out.back().find("Call-ID: replaced\r\n"), std::string::npos) << out.back();
  // The answer was a local command, so its events are still waiting in the agent and have to be
  // collected here.
  for (Event& e : events()) seen.push_back(std::move(e));
  std::vector<event::CallReplaced> replaced = all_of<event::CallReplaced>(seen);
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0].call, *second);
  EXPECT_EQ(replaced[0].replaced, *first);
}

TEST_F(ReceivedCall, ReplacesNamingACallThatEndedOrARingingReceivedCallIs481) {
  std::optional<CallHandle> first = invite("gone", kSdpType, kCallerSdp);
  ASSERT_TRUE(first);
  const std::string ok = answered_and_acknowledged(*this, *first, "gone");
  from_peer(in_dialog("BYE", "gone", ok, 2));
  (void)sent();
  // The tags are those of a call that did exist. Once it has ended they match nothing, just like
  // invented ones.
  EXPECT_FALSE(invite("after-gone", "Replaces: gone;to-tag=" + to_tag(ok) + ";from-tag=p1\r\n"));
  EXPECT_EQ(status_line(only(sent(), "481")), "SIP/2.0 481 Call/Transaction Does Not Exist");

  std::optional<CallHandle> ringing = invite("rung");
  ASSERT_TRUE(ringing);
  ASSERT_TRUE(a.call_commands().ring(*ringing, std::nullopt, kStart));
  const std::string rung = only(sent(), "180");
  // This call is alive and its tags are right, but it was received and is still ringing. Such a
  // call cannot be replaced, and the answer is the same as for an unknown one.
  EXPECT_FALSE(invite("early-replace", "Replaces: rung;to-tag=" + to_tag(rung) + ";from-tag=p1\r\n"));
  EXPECT_EQ(status_line(only(sent(), "481")), "SIP/2.0 481 Call/Transaction Does Not Exist");
  // The ringing call survives the attempt, and neither refused INVITE has left a call of its own.
  EXPECT_EQ(AgentInternals::calls(a).call_ids(), std::vector<CallHandle>{*ringing});
}

// --- Redirection -----------------------------------------------------------------

TEST_F(ReceivedCall, A302NamesEveryTargetAndDivertsBeforeTheInvitesOwnDiversions) {
  std::optional<CallHandle> call =
      invite("redirect", "Diversion: <sip:first@example.com>;reason=no-answer;counter=1\r\n");
  ASSERT_TRUE(call);
  // The result holds a 302 without targets so far; push adds them in the order in which Contact
  // will name them.
  RedirectTargets targets = *redirect_status(302);
  targets.push(*core::Uri::parse("sip:a@example.com")).push(*core::Uri::parse("sip:b@example.com"));
  targets.set_text(as_bytes("user busy"));
  ASSERT_TRUE(a.call_commands().redirect(*call, targets, kStart));
  std::string moved = only(sent(), "302");
  EXPECT_EQ(field(moved, "Contact"), "<sip:a@example.com>, <sip:b@example.com>");
  // The reason is quoted because of the space in it. The text begins and ends with CR LF so that
  // it matches a whole header line.
  const std::string ours = "\r\nDiversion: <sip:agent@127.0.0.1>;reason=\"user busy\";counter=1\r\n";
  const size_t at = moved.find(ours);
  ASSERT_NE(at, std::string::npos) << moved;
  // The CR LF that ends our line is also the one that opens the next search text, so the second
  // match starts two bytes before the end of the first. Equality proves that the INVITE's own
  // Diversion follows directly.
  EXPECT_EQ(moved.find("\r\nDiversion: <sip:first@example.com>;reason=no-answer;counter=1\r\n"), at + ours.size() - 2);
  std::vector<event::CallEnded> ended = all_of<event::CallEnded>(seen);
  for (Event& e : events())
    if (const auto* end = e.get<event::CallEnded>()) ended.push_back(*end);
  // The end may be in `seen` or still queued in the agent. Both are gathered first, so the count
  // also catches an end reported twice.
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].status, core::StatusCode(302));
  auto again = a.call_commands().redirect(*call, targets, kStart);
  ASSERT_FALSE(again);
  // The 302 ended the call, so its handle is no longer known.
  EXPECT_EQ(to_string(again.error()), "no such call");
}

TEST_F(ReceivedCall, ARedirectWithoutTargetsIsOnlyA380) {
  std::optional<CallHandle> call = invite("no-target");
  ASSERT_TRUE(call);
  // The refusal leaves the call as it was, which is why the same call can still be redirected with
  // a 380 below.
  auto refused = a.call_commands().redirect(*call, *redirect_status(302), kStart);
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()), "a 302 with no Contact to name is not a redirection");
  ASSERT_FALSE(redirect_status(400));
  EXPECT_EQ(to_string(redirect_status(200).error()), "a 200 is not a redirection: those are 300 to 399");
  ASSERT_TRUE(a.call_commands().redirect(*call, *redirect_status(380), kStart));
  std::string alternative = only(sent(), "380");
  EXPECT_FALSE(field(alternative, "Contact"));
  // With no target there is nowhere the call is diverted to, so no Diversion is written either.
  EXPECT_FALSE(field(alternative, "Diversion"));
}

TEST(DiversionReason, TokensGoBareTheRestQuotedWithoutControlBytes) {
  // Each pair is a reason and its written form. Text made only of token characters stays bare.
  // Otherwise it is quoted, with a backslash before each quote and backslash, and control bytes
  // such as tab and 0x7f are dropped. The empty reason is no token, so it becomes a pair of
  // quotes.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"unconditional", "unconditional"},   {"a!%'*+-._`~9", "a!%'*+-._`~9"},
      {"user busy", "\"user busy\""},       {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"tab\there\x7f", "\"tabhere\""},     {"", "\"\""},
  };
  for (const auto& [reason, written] : cases) EXPECT_EQ(diversion_reason_value(as_bytes(reason)), written) << reason;
}

}  // namespace
}  // namespace tovrek::ua::testing
