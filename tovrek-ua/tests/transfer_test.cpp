// Transfers by REFER with the far end played by datagrams: blind and
// attended transfers this end sends and the NOTIFYs that report them;
// REFERs received in a call or outside any dialog, their acceptance with
// the implicit subscription's NOTIFYs, refusals, lapse and expiry.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "pump_fixture.hpp"
#include "testing/agent_internals.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/transfer/records.hpp"
#include "tovrek-ua/transfer/transfer_commands.hpp"

namespace tovrek::ua::testing {
namespace {

// This end's session description. confirmed_call() answers with it, and the accept_referral()
// tests that need an offer of their own pass it too.
const std::string kReferralOffer =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";
// The far end's session description, used both as the offer in its INVITEs and as the answer in
// the 200s it gives to this end's INVITEs.
const std::string kTransferFarSdp =
    "v=0\r\no=- 7 7 IN IP4 192.0.2.9\r\ns=-\r\nc=IN IP4 192.0.2.9\r\nt=0 0\r\nm=audio 5000 RTP/AVP 0\r\n";
// Ends with its own CRLF, so it can close a run of header lines without anything added after it.
const std::string kSipfrag = "Content-Type: message/sipfrag;version=2.0\r\n";

// Copies the text into its own buffer, so the caller's view need not outlive the call.
core::SharedBytes transfer_shared(std::string_view text) {
  return std::make_shared<const Bytes>(text.begin(), text.end());
}

// The two directions are read differently. Events are moved into seen and stay there until a test
// clears it, while each call of sent() hands over the messages queued since the last one. A test
// that needs several kinds of message from one step must therefore take them in a single call.
struct Transfers : PumpTest {
  // A loopback far end, so that this end's 127.0.0.1 reaches it.
  const SocketAddress peer = sa("127.0.0.9:5080");
  AccountId account = 0;
  // Grows over the whole test. Tests that count events clear it just before the step they measure.
  std::vector<Event> seen;

  void SetUp() override {
    PumpTest::SetUp();
    // The first URI is the address that requests outside a dialog are sent to. The second, with
    // port 5060, is the contact that in_dialog() puts on its request line.
    AccountConfig config(*core::Uri::parse("sip:agent@127.0.0.1"), *core::Uri::parse("sip:agent@127.0.0.1:5060"));
    config.destination = peer;
    config.transport = 1;
    account = a.add_account(std::move(config));
  }
  // Delivers one message from the far end and collects the events it causes. The text is taken by
  // value because it is edited before it is sent, so the caller's copy keeps its branch.
  void from_far(std::string text, Instant now = kStart) {
    // A Call-ID with "@" or ":" makes no branch token.
    size_t branch = text.find("branch=");
    for (size_t i = branch; branch != std::string::npos && text[i] != '\r'; ++i)
      if (text[i] == '@' || text[i] == ':') text[i] = '-';
    datagram(text, now, peer);
    take_events();
  }
  // Must run after a step before seen is read. from_far() does it itself, but a test that drives
  // the clock with handle_timeout() has to call it or read events() directly.
  void take_events() {
    for (Event& e : events()) seen.push_back(std::move(e));
  }
  // A received call answered and acknowledged: its id and this end's 200.
  std::pair<CallHandle, std::string> confirmed_call(std::string_view call_id, std::string_view from_tag = "p1") {
    std::string invite =
        request("INVITE", "sip:agent@127.0.0.1", call_id, "Content-Type: application/sdp\r\n", kTransferFarSdp);
    // ";tag=p1" is seven characters long. A second call gets another far tag this way, for example
    // ";tag=R9", which a test can then tell apart from the first call's.
    if (from_tag != "p1") invite.replace(invite.find(";tag=p1"), 7, ";tag=" + std::string(from_tag));
    from_far(invite);
    // seen may still hold earlier calls, so the newest IncomingCall, at the back, is the one this
    // INVITE made.
    std::vector<event::IncomingCall> in = all_of<event::IncomingCall>(seen);
    EXPECT_FALSE(in.empty());
    // A gtest ASSERT cannot be used in a function that returns a value, so a missing call is
    // recorded by the EXPECT and handle 0 with an empty 200 is returned.
    if (in.empty()) return {0, {}};
    const CallHandle call = in.back().call;
    auto answered = a.call_commands().answer(call, transfer_shared(kReferralOffer), kStart);
    EXPECT_TRUE(answered) << to_string(answered.error());
    // The 200 is kept because its To field holds the tag this end chose, which later requests in
    // the dialog must carry.
    std::string ok;
    for (std::string& m : sent())
      if (m.starts_with("SIP/2.0 200")) ok = m;
    // The ACK has CSeq 1 and needs the same far tag as the INVITE. With the default p1 left in, it
    // would not belong to a dialog opened with another tag, and the call would not reach
    // Confirmed.
    std::string ack = in_dialog("ACK", call_id, ok, 1);
    if (from_tag != "p1") ack.replace(ack.find(";tag=p1"), 7, ";tag=" + std::string(from_tag));
    from_far(ack);
    EXPECT_EQ(a.call_commands().call_state(call), static_cast<uint8_t>(CallState::Confirmed));
    return {call, ok};
  }
  // Builds a far-end request inside the dialog that the given 200 set up. Callers pick the CSeq,
  // and it has to rise from one request to the next in the same dialog, which is why the tests
  // count 5, 6 or 7, 8, 9.
  std::string in_dialog(std::string_view method, std::string_view call_id, const std::string& ok, uint32_t cseq,
                        std::string_view extra = {}, std::string_view body = {}) {
    std::string to = *field(ok, "To");
    return request(method, "sip:agent@127.0.0.1:5060", call_id, extra, body, cseq, to.substr(to.find(";tag=") + 5));
  }
  // Returns the messages that begin with the given text and drops the others of the same batch.
  // Asking for INVITEs therefore also clears away a NOTIFY sent beside them.
  std::vector<std::string> requests(std::string_view start) {
    std::vector<std::string> out;
    for (std::string& m : sent())
      if (m.starts_with(start)) out.push_back(std::move(m));
    return out;
  }
  // The Event value is passed whole, with or without ";id=", so that a test can choose which REFER
  // the NOTIFY names.
  std::string notify(std::string_view call_id, const std::string& ok, uint32_t cseq, std::string_view event,
                     std::string_view state, std::string_view body) {
    return in_dialog("NOTIFY", call_id, ok, cseq,
                     "Event: " + std::string(event) + "\r\nSubscription-State: " + std::string(state) + "\r\n" + kSipfrag,
                     body);
  }
};

// --- Sending a transfer --------------------------------------------------------

TEST_F(Transfers, ABlindReferNamesTheTargetAndTheCallsLocalAddressAndWaitsForItsOutcome) {
  auto [call, ok] = confirmed_call("blind");
  // No answer comes from the far end yet, so the call now has a REFER outstanding, and the checks
  // below look at that state.
  ASSERT_TRUE(a.transfer_commands().transfer(call, *core::Uri::parse("sip:carol@192.0.2.20"), kStart));
  std::vector<std::string> refers = requests("REFER ");
  ASSERT_EQ(refers.size(), 1u);
  EXPECT_EQ(field(refers[0], "Refer-To"), "<sip:carol@192.0.2.20>");
  EXPECT_EQ(field(refers[0], "Referred-By"), "<sip:agent@127.0.0.1>");
  const std::string cseq = *field(refers[0], "CSeq");
  ASSERT_TRUE(AgentInternals::calls(a).contains(call));
  const CallTransfer& record = AgentInternals::transfers(a).call_table().at(call);
  // The implicit subscription is known by the CSeq number of its REFER. A CSeq of "2 REFER" would
  // mean id 2, and a NOTIFY would name it as "refer;id=2".
  ASSERT_TRUE(record.refer_subscription && record.refer_subscription->id);
  EXPECT_EQ(std::to_string(*record.refer_subscription->id) + " REFER", cseq);

  // One REFER at a time: the second is refused while the first is undecided. The error names the
  // state of the call, which the REFER has left at confirmed.
  auto again = a.transfer_commands().transfer(call, *core::Uri::parse("sip:dave@192.0.2.20"), kStart);
  ASSERT_FALSE(again);
  EXPECT_EQ(to_string(again.error()), "the call is confirmed");

  // Refused: TransferDone with its status, and the call may transfer again.
  from_far(reply(refers[0], "403 Forbidden", "p1"));
  EXPECT_EQ(all_of<event::TransferDone>(seen).at(0).status, core::StatusCode(403));
  EXPECT_TRUE(a.transfer_commands().transfer(call, *core::Uri::parse("sip:dave@192.0.2.20"), kStart));
}

// A REFER whose challenge cannot be answered must not block the next one.
TEST_F(Transfers, AChallengedReferWithoutCredentialsIsDoneWithItsStatusAndFreesTheCall) {
  auto [call, ok] = confirmed_call("challenged");
  // The account made in SetUp() has no credentials, so the challenge below cannot be answered.
  ASSERT_TRUE(a.transfer_commands().transfer(call, *core::Uri::parse("sip:carol@192.0.2.20"), kStart));
  std::string refer = requests("REFER ").at(0);
  from_far(reply(refer, "407 Proxy Authentication Required", {},
                 "Proxy-Authenticate: Digest realm=\"example.com\", nonce=\"n1\"\r\n"));
  // The challenge itself is the outcome the application sees: one TransferDone with 407, after
  // which the same transfer can be asked for again.
  std::vector<event::TransferDone> done = all_of<event::TransferDone>(seen);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, core::StatusCode(407));
  EXPECT_TRUE(a.transfer_commands().transfer(call, *core::Uri::parse("sip:carol@192.0.2.20"), kStart));
}

TEST_F(Transfers, AReferResentWithCredentialsTakesTheNotifiesNamingItsNewCSeq) {
  // Set before the call is made, so the agent can answer the 407 by itself, without a further
  // command from the test.
  a.accounts().at(account).credentials =
      std::make_shared<const core::Credentials>(core::Credentials(as_bytes("agent"), as_bytes("secret")));
  auto [call, ok] = confirmed_call("resent");
  ASSERT_TRUE(a.transfer_commands().transfer(call, *core::Uri::parse("sip:carol@192.0.2.20"), kStart));
  const std::string first = requests("REFER ").at(0);
  from_far(reply(first, "407 Proxy Authentication Required", {},
                 "Proxy-Authenticate: Digest realm=\"example.com\", nonce=\"n1\"\r\n"));
  std::vector<std::string> again = requests("REFER ");
  ASSERT_EQ(again.size(), 1u);
  ASSERT_TRUE(field(again[0], "Proxy-Authorization"));
  const std::string cseq = *field(again[0], "CSeq");
  // The number before the space, so "3 REFER" gives "3". It has to come from the second REFER,
  // because the resend takes a new CSeq and the subscription id moves with it.
  const std::string id = cseq.substr(0, cseq.find(' '));
  ASSERT_NE(cseq, *field(first, "CSeq"));
  // The 202 only accepts the REFER. How the transfer itself goes is told by the NOTIFY that
  // follows.
  from_far(reply(again[0], "202 Accepted", "p1"));
  seen.clear();
  // If the agent had kept the id of the first REFER, this NOTIFY would name an unknown
  // subscription and no progress would be reported.
  from_far(notify("resent", ok, 5, "refer;id=" + id, "active;expires=60", "SIP/2.0 180 Ringing\r\n"));
  EXPECT_EQ(status_line(sent().at(0)), "SIP/2.0 200 OK");
  std::vector<event::TransferProgress> progress = all_of<event::TransferProgress>(seen);
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].status, core::StatusCode(180));
}

// One NOTIFY and what must come of it. A row sets at most one of progress and done; with neither,
// the NOTIFY is still answered 200 but the application hears nothing.
struct NotifyCase {
  std::string_view name;
  std::string_view state;
  std::string_view body;
  std::optional<uint16_t> progress;
  std::optional<uint16_t> done;
  // Whether this end sends BYE on the call it transferred away, which it does for a 200 in a
  // subscription that has terminated.
  bool hung_up;
};
// gtest finds this by argument lookup and prints the row's name in a failure instead of its raw
// bytes.
void PrintTo(const NotifyCase& c, std::ostream* os) { *os << c.name; }

struct TransferNotify : Transfers, ::testing::WithParamInterface<NotifyCase> {};

TEST_P(TransferNotify, TheSipfragStatusLineBecomesProgressOrDone) {
  const NotifyCase& c = GetParam();
  auto [call, ok] = confirmed_call("notify");
  ASSERT_TRUE(a.transfer_commands().transfer(call, *core::Uri::parse("sip:carol@192.0.2.20"), kStart));
  std::string refer = requests("REFER ").at(0);
  const std::string id = field(refer, "CSeq")->substr(0, field(refer, "CSeq")->find(' '));
  from_far(reply(refer, "202 Accepted", "p1"));
  // Drops the events of setting up the call and the REFER, so the counts below belong to the
  // NOTIFY alone.
  seen.clear();
  from_far(notify("notify", ok, 5, "refer;id=" + id, c.state, c.body));
  // Taken once and searched twice: the answer to the NOTIFY comes first, and a BYE, if there is
  // one, must be in the same batch.
  std::vector<std::string> out = sent();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(status_line(out[0]), "SIP/2.0 200 OK");
  std::vector<event::TransferProgress> progress = all_of<event::TransferProgress>(seen);
  std::vector<event::TransferDone> done = all_of<event::TransferDone>(seen);
  // An ASSERT, since the element is read next and a missing one would be read out of bounds.
  ASSERT_EQ(progress.size(), c.progress ? 1u : 0u);
  if (c.progress) {
    EXPECT_EQ(progress[0].status.code(), *c.progress);
  }
  ASSERT_EQ(done.size(), c.done ? 1u : 0u);
  if (c.done) {
    EXPECT_EQ(done[0].status.code(), *c.done);
  }
  bool bye = false;
  for (const std::string& m : out) bye = bye || m.starts_with("BYE ");
  EXPECT_EQ(bye, c.hung_up);
  // Hung up, the call lasts until its BYE is answered.
  EXPECT_EQ(a.call_commands().call_state(call),
            static_cast<uint8_t>(c.hung_up ? CallState::Terminating : CallState::Confirmed));
}

// The rows pin the limits of the status line. 100 to 699 is the range taken, so 99 and 700 report
// nothing, while "+183" is read as 183. A 200 ends the transfer in either state but hangs up only
// when the subscription is terminated. A 486 leaves the call up, so the two parties can go on
// talking. An unreadable line reports nothing even when the state is terminated.
INSTANTIATE_TEST_SUITE_P(
    Lines, TransferNotify,
    ::testing::Values(
        NotifyCase{"RingingActive", "active;expires=60", "SIP/2.0 180 Ringing\r\n", 180, std::nullopt, false},
        NotifyCase{"OkTerminated", "terminated;reason=noresource", "SIP/2.0 200 OK\r\n", std::nullopt, 200, true},
        NotifyCase{"OkActiveKeepsTheCall", "active;expires=60", "SIP/2.0 200 OK\r\n", std::nullopt, 200, false},
        NotifyCase{"BusyTerminatedKeepsTheCall", "terminated", "SIP/2.0 486 Busy Here\r\n", std::nullopt, 486, false},
        // The status-line grammar wants a space after the code.
        NotifyCase{"CodeThenCrlf", "terminated", "SIP/2.0 200\r\n", std::nullopt, std::nullopt, false},
        NotifyCase{"Below100", "active", "SIP/2.0 99 Odd\r\n", std::nullopt, std::nullopt, false},
        NotifyCase{"Above699", "active", "SIP/2.0 700 Odd\r\n", std::nullopt, std::nullopt, false},
        NotifyCase{"LeadingPlus", "active", "SIP/2.0 +183 Progress\r\n", 183, std::nullopt, false},
        NotifyCase{"NotAStatusLine", "active", "INVITE sip:x SIP/2.0\r\n", std::nullopt, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Transfers, ANotifyForAnotherReferIdIsNotTheTransfersOneWithoutAnIdIs) {
  auto [call, ok] = confirmed_call("ids");
  ASSERT_TRUE(AgentInternals::calls(a).contains(call));
  // The state of a sent REFER is written straight into the table, so the test can fix the id at 8
  // rather than take it from a CSeq.
  AgentInternals::transfers(a).call_table()[call].refer_subscription = ReferSubscription{8};
  AgentInternals::transfers(a).call_table()[call].pending_refer = core::TransactionId{};
  // Id 7 does not match 8, so the NOTIFY must not get a 200 and no progress may be reported. The
  // exact refusal is left open.
  from_far(notify("ids", ok, 5, "refer;id=7", "active", "SIP/2.0 180 Ringing\r\n"));
  EXPECT_TRUE(all_of<event::TransferProgress>(seen).empty());
  EXPECT_NE(status_line(sent().at(0)), "SIP/2.0 200 OK");
  // Without an id there is nothing to contradict the one subscription the call has, so the NOTIFY
  // is taken as its own. CSeq 6 follows the 5 already used.
  from_far(notify("ids", ok, 6, "refer", "active", "SIP/2.0 180 Ringing\r\n"));
  EXPECT_EQ(all_of<event::TransferProgress>(seen).size(), 1u);
}

TEST_F(Transfers, AnAttendedReferCarriesTheLegsDialogAsAnEscapedReplaces) {
  auto [call, ok] = confirmed_call("first");
  // Call-ID and tag are chosen to be awkward and recognisable: "@" and ":" must be escaped inside
  // a URI, and R9 shows which tag ends up where.
  auto [leg, leg_ok] = confirmed_call("c1@192.0.2.9:5", "R9");
  // This end's own tag for the leg. It differs from run to run or at least is not known here, so
  // it is read from the 200.
  const std::string local_tag = field(leg_ok, "To")->substr(field(leg_ok, "To")->find(";tag=") + 5);
  ASSERT_TRUE(a.transfer_commands().transfer_to(call, leg, kStart));
  std::string refer = requests("REFER ").at(0);
  // The target is the far end of the leg, which will receive the INVITE with this Replaces. The
  // tags are therefore written from its side: to-tag is its own R9, from-tag is this end's. "%40",
  // "%3A", "%3B" and "%3D" stand for "@", ":", ";" and "=".
  EXPECT_EQ(field(refer, "Refer-To"), "<sip:peer@192.0.2.9:5080?Replaces=c1%40192.0.2.9%3A5%3Bto-tag%3DR9%3Bfrom-tag%3D" +
                                          local_tag + ">");
  // The REFER itself travels in the first call; the leg's dialog appears only inside Refer-To.
  EXPECT_EQ(field(refer, "Call-ID"), "first");

  EXPECT_EQ(percent_encode("c1;to-tag=R9;from-tag=L7"), "c1%3Bto-tag%3DR9%3Bfrom-tag%3DL7");
  // Letters, digits and "-._~" pass unchanged. Space, "@" and ":" become "%20", "%40" and "%3A".
  EXPECT_EQ(percent_encode("aZ09-._~ @:"), "aZ09-._~%20%40%3A");
  // No call has handle 999, so there is no dialog to name in Replaces and the transfer is refused.
  EXPECT_FALSE(a.transfer_commands().transfer_to(call, 999, kStart));
}

TEST_F(Transfers, AConsultationLegIsConsultingUntilTheFirstCallEnds) {
  auto [call, ok] = confirmed_call("consulted");
  auto leg = a.transfer_commands().consult(call, CallRequest(*core::Uri::parse("sip:carol@192.0.2.9")), kStart);
  ASSERT_TRUE(leg) << to_string(leg.error());
  // A call can have one consultation leg at a time, and the leg counts from the moment it is
  // placed, before anyone has answered it.
  auto second = a.transfer_commands().consult(call, CallRequest(*core::Uri::parse("sip:dave@192.0.2.9")), kStart);
  ASSERT_FALSE(second);
  EXPECT_EQ(to_string(second.error()), "the call is confirmed");
  std::string invite = requests("INVITE ").at(0);
  // An answered leg becomes Consulting rather than Confirmed as long as the call it was placed
  // from is alive.
  from_far(reply(invite, "200 OK", "c9", {}, kTransferFarSdp));
  EXPECT_EQ(a.call_commands().call_state(*leg), static_cast<uint8_t>(CallState::Consulting));
  // The far end's BYE ends the first call. State 255 is what call_state() gives for a handle that
  // no longer has a call, and the leg turns into an ordinary confirmed call.
  from_far(in_dialog("BYE", "consulted", ok, 2));
  EXPECT_EQ(a.call_commands().call_state(call), 255);
  EXPECT_EQ(a.call_commands().call_state(*leg), static_cast<uint8_t>(CallState::Confirmed));
}

// The far end answers the leg from a second branch: the branch that answered
// is the call's leg from then on, and only its end frees the call.
TEST_F(Transfers, TheBranchThatAnswersAConsultationIsTheLegThatKeepsTheCallFromASecond) {
  auto [call, ok] = confirmed_call("forked-leg");
  auto leg = a.transfer_commands().consult(call, CallRequest(*core::Uri::parse("sip:carol@192.0.2.9")), kStart);
  ASSERT_TRUE(leg) << to_string(leg.error());
  std::string invite = requests("INVITE ").at(0);
  // Two To tags on one INVITE make two branches: c1 only rings and stays with the handle consult()
  // returned, c2 answers and is reported as its sibling.
  from_far(reply(invite, "180 Ringing", "c1"));
  from_far(reply(invite, "200 OK", "c2", {}, kTransferFarSdp));
  std::vector<event::CallForked> forked = all_of<event::CallForked>(seen);
  ASSERT_EQ(forked.size(), 1u);
  const CallHandle answered = forked[0].sibling;
  EXPECT_EQ(a.call_commands().call_state(answered), static_cast<uint8_t>(CallState::Consulting));
  EXPECT_EQ(a.call_commands().call_state(*leg), 255);  // the branch that lost
  // The refusal shows that the link from the call moved to the sibling. Had it stayed with the
  // lost branch, the call would look free and this would succeed.
  auto again = a.transfer_commands().consult(call, CallRequest(*core::Uri::parse("sip:dave@192.0.2.9")), kStart);
  ASSERT_FALSE(again);
  EXPECT_EQ(to_string(again.error()), "the call is confirmed");

  // The leg is gone only when its BYE is answered, so the reply has to come before the last
  // consult().
  ASSERT_TRUE(a.call_commands().hangup(answered, kStart));
  from_far(reply(requests("BYE ").at(0), "200 OK"));
  EXPECT_EQ(a.call_commands().call_state(answered), 255);
  EXPECT_TRUE(a.transfer_commands().consult(call, CallRequest(*core::Uri::parse("sip:dave@192.0.2.9")), kStart));
}

// --- Reading a received REFER ------------------------------------------------

struct ReadCase {
  std::string_view name;
  std::string_view fields;
  // When false, read() must return nothing and the later members of the row are not looked at.
  bool readable;
  std::string_view target;
  // The Replaces value after percent-decoding, as it would stand in a header field. Absent means
  // that the target URI carried none.
  std::optional<std::string_view> replaces;
  std::optional<std::string_view> referred_by;
  bool refer_sub_false;
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Needs no agent, because ReferRequest::read() works on a parsed message alone.
class ReferRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReferRead, TheTargetItsReplacesAndTheFieldsBesideIt) {
  const ReadCase& c = GetParam();
  std::string text = request("REFER", "sip:agent@127.0.0.1", "read", c.fields);
  auto message = core::RawMessage::from_bytes(Bytes(text.begin(), text.end()));
  ASSERT_TRUE(message);
  std::optional<ReferRequest> read = ReferRequest::read(*message);
  // Both sides must agree before the early return, so an unreadable row passes only if the read
  // failed as expected.
  ASSERT_EQ(read.has_value(), c.readable);
  if (!read) return;
  EXPECT_EQ(read->target.text(), c.target);
  ASSERT_EQ(read->replaces.has_value(), c.replaces.has_value());
  if (c.replaces) {
    EXPECT_EQ(std::string(read->replaces->begin(), read->replaces->end()), *c.replaces);
  }
  EXPECT_EQ(read->referred_by, c.referred_by ? std::optional<std::string>(*c.referred_by) : std::nullopt);
  EXPECT_EQ(read->refer_sub_false, c.refer_sub_false);
}

// A REFER needs exactly one target: none, two fields or two values in one field make it
// unreadable. Headers inside the URI are cut from the target, and Replaces is kept in decoded
// form, "abc%3Bto-tag%3D1" giving "abc;to-tag=1". A decoded line feed is refused, as it would end
// a header line, while "%zz" is no escape and stays as written. Doubled optional fields do not
// spoil the REFER: two Referred-By count as none, and two Refer-Sub do not count as false.
INSTANTIATE_TEST_SUITE_P(
    Fields, ReferRead,
    ::testing::Values(
        ReadCase{"EmbeddedReplacesDecodedPriorityDropped",
                 "Refer-To: <sip:bob@b.example?Replaces=abc%3Bto-tag%3D1%3Bfrom-tag%3D2&Priority=urgent>\r\n", true,
                 "sip:bob@b.example", "abc;to-tag=1;from-tag=2", std::nullopt, false},
        ReadCase{"NoAngleBracketsReadWhole", "Refer-To: sip:bob@b.example\r\nReferred-By: <sip:a@x>\r\n", true,
                 "sip:bob@b.example", std::nullopt, "<sip:a@x>", false},
        ReadCase{"TwoReferToFields", "Refer-To: <sip:a@x>\r\nRefer-To: <sip:b@x>\r\n", false, "", {}, {}, false},
        ReadCase{"TwoValuesInOneField", "Refer-To: <sip:a@x>, <sip:b@x>\r\n", false, "", {}, {}, false},
        ReadCase{"ReplacesDecodingToLineFeed", "Refer-To: <sip:a@x?Replaces=abc%0A>\r\n", false, "", {}, {}, false},
        ReadCase{"PercentWithoutHexPasses", "Refer-To: <sip:a@x?replaces=a%zz>\r\n", true, "sip:a@x", "a%zz",
                 std::nullopt, false},
        ReadCase{"NoUri", "Refer-To: <>\r\n", false, "", {}, {}, false},
        ReadCase{"TwoReferredByAbsent", "Refer-To: <sip:a@x>\r\nReferred-By: <sip:1@x>\r\nReferred-By: <sip:2@x>\r\n",
                 true, "sip:a@x", std::nullopt, std::nullopt, false},
        ReadCase{"ReferSubFalseCapitals", "Refer-To: <sip:a@x>\r\nRefer-Sub: FALSE\r\n", true, "sip:a@x",
                 std::nullopt, std::nullopt, true},
        ReadCase{"ReferSubFalseWithParameter", "Refer-To: <sip:a@x>\r\nRefer-Sub: false;p=1\r\n", true, "sip:a@x",
                 std::nullopt, std::nullopt, true},
        ReadCase{"TwoReferSubFields", "Refer-To: <sip:a@x>\r\nRefer-Sub: false\r\nRefer-Sub: false\r\n", true,
                 "sip:a@x", std::nullopt, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

// --- A REFER received in a call --------------------------------------------------

struct ReceivedRefer : Transfers {
  CallHandle call = 0;
  std::string ok;
  // std::tie assigns to the existing members, which a structured binding could not do. Clearing
  // seen removes the IncomingCall, so the tests start with no events.
  void SetUp() override {
    Transfers::SetUp();
    std::tie(call, ok) = confirmed_call("xfer");
    seen.clear();
  }
  // The default CSeq 7 becomes the id of the subscription, which is why the tests expect
  // "refer;id=7". Extra header lines must bring their own CRLF.
  void refer(std::string_view extra, uint32_t cseq = 7) {
    from_far(in_dialog("REFER", "xfer", ok, cseq, "Refer-To: <sip:carol@192.0.2.30>\r\n" + std::string(extra)));
  }
};

TEST_F(ReceivedRefer, AcceptingAnswers202ThenNotifiesTryingAndEachStatusOfTheReferredCall) {
  refer("Referred-By: <sip:peer@192.0.2.9>\r\n");
  std::vector<event::TransferRequested> asked = all_of<event::TransferRequested>(seen);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].call, call);
  EXPECT_EQ(asked[0].target.text(), "sip:carol@192.0.2.30");
  EXPECT_FALSE(asked[0].attended);
  EXPECT_TRUE(answers().empty());  // the application decides

  auto placed =
      a.transfer_commands().accept_referral(call, std::make_shared<const std::string>(kReferralOffer), {}, kStart);
  ASSERT_TRUE(placed) << to_string(placed.error());
  // The order matters and is checked by index: the 202 creates the subscription, the first NOTIFY
  // reports on it at once, and only then does the INVITE go to the new target.
  std::vector<std::string> out = sent();
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(status_line(out[0]), "SIP/2.0 202 Accepted");
  ASSERT_TRUE(out[1].starts_with("NOTIFY "));
  EXPECT_EQ(field(out[1], "Event"), "refer;id=7");
  EXPECT_EQ(field(out[1], "Subscription-State"), "active;expires=3600");
  EXPECT_EQ(field(out[1], "Content-Type"), "message/sipfrag;version=2.0");
  EXPECT_TRUE(out[1].ends_with("\r\n\r\nSIP/2.0 100 Trying\r\n"));
  ASSERT_TRUE(out[2].starts_with("INVITE sip:carol@192.0.2.30 "));
  EXPECT_EQ(field(out[2], "Referred-By"), "<sip:peer@192.0.2.9>");
  // A NOTIFY left unanswered would be sent again over UDP and could upset the counts below, so
  // each one is answered before the next step.
  from_far(reply(out[1], "200 OK"));

  // Ten seconds have passed of the 3600 granted, so the next NOTIFY must say 3590: it gives the
  // time left, not the original grant.
  from_far(reply(out[2], "180 Ringing", "c1"), kStart + Duration::from_secs(10));
  std::vector<std::string> ringing = requests("NOTIFY ");
  ASSERT_EQ(ringing.size(), 1u);
  EXPECT_EQ(field(ringing[0], "Subscription-State"), "active;expires=3590");
  EXPECT_TRUE(ringing[0].ends_with("\r\n\r\nSIP/2.0 180 Ringing\r\n"));
  from_far(reply(ringing[0], "200 OK"));

  // A final status ends the subscription, so this NOTIFY carries the outcome and "terminated"
  // together.
  from_far(reply(out[2], "200 OK", "c1", {}, kTransferFarSdp));
  std::vector<std::string> last = requests("NOTIFY ");
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(field(last[0], "Subscription-State"), "terminated;reason=noresource");
  EXPECT_TRUE(last[0].ends_with("\r\n\r\nSIP/2.0 200 OK\r\n"));
  from_far(reply(last[0], "200 OK"));

  // Finished: a hang-up of the referred call says nothing more.
  auto hung_up = a.call_commands().hangup(*placed, kStart);
  ASSERT_TRUE(hung_up) << to_string(hung_up.error());
  EXPECT_TRUE(requests("NOTIFY ").empty());
  // 4000 seconds is past the hour the subscription was granted. Had it survived the 200, its
  // expiry would now send one more NOTIFY.
  a.handle_timeout(kStart + Duration::from_secs(4000));
  EXPECT_TRUE(requests("NOTIFY ").empty());
}

// The referred call forks: the branch that answers reports to the referrer.
TEST_F(ReceivedRefer, TheBranchThatAnswersAReferredCallReportsItsSuccess) {
  refer({});
  auto placed =
      a.transfer_commands().accept_referral(call, std::make_shared<const std::string>(kReferralOffer), {}, kStart);
  ASSERT_TRUE(placed) << to_string(placed.error());
  // Taking the INVITE also discards the 202 and the Trying NOTIFY sent with it.
  const std::string invite = requests("INVITE ").at(0);
  from_far(reply(invite, "180 Ringing", "c1"));
  from_far(reply(invite, "200 OK", "c2", {}, kTransferFarSdp));
  ASSERT_EQ(all_of<event::CallForked>(seen).size(), 1u);
  // How many NOTIFYs go out is left open. What counts is that the last one carries the 200 of
  // branch c2, although the call was placed under the handle that rang on c1.
  std::vector<std::string> last = requests("NOTIFY ");
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(field(last.back(), "Subscription-State"), "terminated;reason=noresource");
  EXPECT_TRUE(last.back().ends_with("\r\n\r\nSIP/2.0 200 OK\r\n"));
}

// A REFER whose transaction ends before the application answered frees
// its own call, and only that one.
TEST_F(ReceivedRefer, AReferEndingUnansweredFreesOnlyItsOwnCall) {
  auto [other, other_ok] = confirmed_call("xfer2");
  refer({});
  // The second REFER comes ten seconds after the first. With T1 at 500 ms, 64 x T1 is 32 seconds:
  // the first is answered at 32 and ends at 64, the second at 42 and 74. The clock stops at 66,
  // between the two ends.
  from_far(in_dialog("REFER", "xfer2", other_ok, 7, "Refer-To: <sip:carol@192.0.2.30>\r\n"),
           kStart + Duration::from_secs(10));
  ASSERT_EQ(all_of<event::TransferRequested>(seen).size(), 2u);
  (void)sent();
  // Unanswered for 64 x T1, each is answered by the endpoint and ends
  // 64 x T1 later: by then only the first has.
  for (uint64_t secs : {33, 43, 66}) a.handle_timeout(kStart + Duration::from_secs(secs));
  take_events();
  // The call itself must outlive its REFER. A missing transfer record and a record without a
  // referral both mean that nothing is waiting.
  auto received = [&](CallHandle id) {
    EXPECT_TRUE(AgentInternals::calls(a).contains(id));
    auto part = AgentInternals::transfers(a).call_table().find(id);
    return part != AgentInternals::transfers(a).call_table().end() && part->second.received_referral.has_value();
  };
  EXPECT_FALSE(received(call));
  EXPECT_TRUE(received(other));
  // 76 is past the second REFER's end at 74, so its call is free as well.
  a.handle_timeout(kStart + Duration::from_secs(76));
  EXPECT_FALSE(received(other));
}

TEST_F(ReceivedRefer, ReferSubFalseIsEchoedAndNoNotifyEverGoes) {
  refer("Refer-Sub: false\r\n");
  // Accepted without a session description from the application; the INVITE goes out all the same.
  auto placed = a.transfer_commands().accept_referral(call, nullptr, {}, kStart);
  ASSERT_TRUE(placed);
  std::vector<std::string> out = sent();
  EXPECT_EQ(status_line(out.at(0)), "SIP/2.0 202 Accepted");
  EXPECT_EQ(field(out[0], "Refer-Sub"), "false");
  std::string invite;
  // One pass over a single batch, since a second call of sent() would no longer find the INVITE.
  for (std::string& m : out) {
    EXPECT_FALSE(m.starts_with("NOTIFY "));
    if (m.starts_with("INVITE ")) invite = m;
  }
  // Both a ringing and a final status are played, as each would cause a NOTIFY in a referral that
  // had a subscription.
  from_far(reply(invite, "180 Ringing", "c1"));
  from_far(reply(invite, "200 OK", "c1", {}, kTransferFarSdp));
  EXPECT_TRUE(requests("NOTIFY ").empty());
}

TEST_F(ReceivedRefer, ASecondReferWhileTheFirstRunsIs491AndTakenOnceItFinished) {
  refer({});
  ASSERT_TRUE(a.transfer_commands().accept_referral(call, nullptr, {}, kStart));
  std::string invite = requests("INVITE ").at(0);
  // The first referral still holds the call, so the second is answered by the stack and the
  // application is not asked.
  refer({}, 8);
  EXPECT_EQ(status_line(answers().at(0)), "SIP/2.0 491 Request Pending");
  from_far(reply(invite, "486 Busy Here", "c1"));
  std::vector<std::string> notifies = requests("NOTIFY ");
  // The Trying NOTIFY was dropped along with the batch that gave the INVITE, so the one left is
  // the final 486. It finishes the referral, and CSeq 9 is then offered to the application.
  ASSERT_EQ(notifies.size(), 1u);
  EXPECT_TRUE(notifies[0].ends_with("SIP/2.0 486 Busy Here\r\n"));
  seen.clear();
  refer({}, 9);
  EXPECT_EQ(all_of<event::TransferRequested>(seen).size(), 1u);
}

TEST_F(ReceivedRefer, AnUnreadableReferIs400AndARejectionAnswersWithItsStatus) {
  // Two Refer-To fields leave no single target, so the answer is 400 straight away. Nothing is
  // left waiting, and the next REFER can be taken.
  from_far(in_dialog("REFER", "xfer", ok, 7, "Refer-To: <sip:a@x>\r\nRefer-To: <sip:b@x>\r\n"));
  EXPECT_EQ(status_line(answers().at(0)), "SIP/2.0 400 Bad Request");
  refer({}, 8);
  ASSERT_TRUE(a.transfer_commands().reject_referral(call, core::StatusCode(603), kStart));
  EXPECT_EQ(status_line(answers().at(0)), "SIP/2.0 603 Decline");
  // The first rejection used up the waiting REFER, so there is nothing left to answer.
  EXPECT_FALSE(a.transfer_commands().reject_referral(call, core::StatusCode(603), kStart));
}

TEST_F(ReceivedRefer, TheApplicationsHeaderFieldsMayNotWriteReplacesOrReferredBy) {
  refer({});
  ReferralCallOptions options;
  // Written in lower case on purpose: field names are compared without regard to case, and the
  // error gives the usual spelling.
  options.headers.emplace_back("referred-by", "<sip:x@y>");
  auto refused = a.transfer_commands().accept_referral(call, nullptr, options, kStart);
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()),
            "cannot take the header field: Referred-By is written by the stack itself, and a second line of it is a "
            "message the two ends read differently");
  // The headers are checked before the REFER is answered. A refusal after the 202 could not be
  // taken back, and the referral would no longer be open for another try.
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(a.transfer_commands().accept_referral(call, nullptr, {}, kStart));  // still waiting: taken now
}

TEST_F(ReceivedRefer, AReferredByTheInviteCannotCarryFinishesTheReferralWith503) {
  // The control byte does not stop the REFER from being read and offered. It shows only when the
  // value has to be written into the new INVITE.
  refer("Referred-By: <sip:peer@192.0.2.9>\x01\r\n");
  ASSERT_EQ(all_of<event::TransferRequested>(seen).size(), 1u);
  auto placed = a.transfer_commands().accept_referral(call, nullptr, {}, kStart);
  ASSERT_FALSE(placed);
  // By now the REFER has been accepted, so the failure is told twice: to the application as a
  // header error, and to the referrer as a final 503 in a NOTIFY.
  EXPECT_NE(placed.error().get<error::Header>(), nullptr);
  std::vector<std::string> out = sent();
  ASSERT_EQ(out.size(), 3u);  // 202, Trying, and the final NOTIFY; no INVITE
  EXPECT_EQ(field(out[2], "Subscription-State"), "terminated;reason=noresource");
  EXPECT_TRUE(out[2].ends_with("SIP/2.0 503 Service Unavailable\r\n"));
}

TEST_F(ReceivedRefer, SubscribeRefreshesAreCappedAndAnUnsubscribeEndsWithTheLastStatus) {
  refer({});
  ASSERT_TRUE(a.transfer_commands().accept_referral(call, nullptr, {}, kStart));
  (void)sent();
  const std::string event = "Event: refer;id=7\r\n";
  // 7200 seconds are asked for and 3600 granted. A refresh brings two messages: the 200 with the
  // granted time, then a NOTIFY with the current state.
  from_far(in_dialog("SUBSCRIBE", "xfer", ok, 10, event + "Expires: 7200\r\n"));
  std::vector<std::string> out = sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(status_line(out[0]), "SIP/2.0 200 OK");
  EXPECT_EQ(field(out[0], "Expires"), "3600");
  EXPECT_EQ(field(out[1], "Subscription-State"), "active;expires=3600");

  // Id 6 belongs to no subscription of this call, so it is refused and the one with id 7 is
  // untouched.
  from_far(in_dialog("SUBSCRIBE", "xfer", ok, 11, "Event: refer;id=6\r\nExpires: 60\r\n"));
  EXPECT_EQ(status_line(sent().at(0)), "SIP/2.0 403 Forbidden");

  // Expires 0 ends the subscription. The closing NOTIFY repeats the last known status, still 100
  // Trying, because the referred call has had no answer.
  from_far(in_dialog("SUBSCRIBE", "xfer", ok, 12, event + "Expires: 0\r\n"));
  out = sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(field(out[0], "Expires"), "0");
  EXPECT_EQ(field(out[1], "Subscription-State"), "terminated;reason=timeout");
  EXPECT_TRUE(out[1].ends_with("SIP/2.0 100 Trying\r\n"));
  // The same id as before, but its subscription has ended, and a refresh cannot bring it back.
  from_far(in_dialog("SUBSCRIBE", "xfer", ok, 13, event + "Expires: 60\r\n"));
  EXPECT_EQ(status_line(sent().at(0)), "SIP/2.0 403 Forbidden");
}

TEST_F(ReceivedRefer, ASubscriptionNobodyFinishesEndsAfterAnHourWithTheLastStatus) {
  // The referred call is one the application already has, still ringing.
  from_far(request("INVITE", "sip:agent@127.0.0.1", "waiting", "Content-Type: application/sdp\r\n", kTransferFarSdp));
  // SetUp() cleared seen, so the first IncomingCall is the one just received. It is never answered
  // in this test, so no final status can end the subscription early.
  const CallHandle waiting = all_of<event::IncomingCall>(seen).at(0).call;
  (void)sent();
  refer({});
  // A call cannot stand as its own referred call. The refusal leaves the REFER waiting, as the
  // next line relies on.
  EXPECT_FALSE(a.transfer_commands().accept_transfer_placed(call, call, kStart));
  ASSERT_TRUE(a.transfer_commands().accept_transfer_placed(call, waiting, kStart));
  std::vector<std::string> out = sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(status_line(out[0]), "SIP/2.0 202 Accepted");
  EXPECT_TRUE(out[1].ends_with("SIP/2.0 100 Trying\r\n"));
  from_far(reply(out[1], "200 OK"));
  // One second before the hour nothing may be sent; at 3600 the subscription ends with the status
  // it last reported.
  a.handle_timeout(kStart + Duration::from_secs(3599));
  EXPECT_TRUE(requests("NOTIFY ").empty());
  a.handle_timeout(kStart + Duration::from_secs(3600));
  std::vector<std::string> last = requests("NOTIFY ");
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(field(last[0], "Subscription-State"), "terminated;reason=timeout");
  EXPECT_TRUE(last[0].ends_with("SIP/2.0 100 Trying\r\n"));
}

// --- REFERs outside any dialog ---------------------------------------------------

struct Referrals : Transfers {
  void SetUp() override {
    Transfers::SetUp();
    // REFERs outside a dialog are taken only when this is on; with it off they are answered 403.
    // Lifting the rate keeps it from interfering where a test sends seventeen REFERs at one
    // instant.
    a.transfer_commands().set_referrals(true);
    a.set_invite_rate(Rate::unlimited());
  }
  // The number goes into the Call-ID, as r1, r2 and so on, so each REFER stands apart from the
  // others and is not taken for a repeat.
  std::string referral_text(std::string_view target, uint32_t n, std::string_view uri = "sip:agent@127.0.0.1",
                            std::string_view extra = {}) {
    std::string text = request("REFER", uri, "r" + std::to_string(n), "Refer-To: <" + std::string(target) + ">\r\n" +
                                                                         std::string(extra));
    if (uri != "sip:agent@127.0.0.1") text.replace(text.find("<sip:agent@127.0.0.1>"), 21, "<" + std::string(uri) + ">");
    return text;
  }
  // An empty result means no answer yet: the REFER is held for the application to decide. A
  // refusal by the stack gives its status line.
  std::string refer_status(std::string_view target, uint32_t n, std::string_view uri = "sip:agent@127.0.0.1",
                           std::string_view extra = {}) {
    from_far(referral_text(target, n, uri, extra));
    std::vector<std::string> out = answers();
    return out.empty() ? std::string() : status_line(out[0]);
  }
};

TEST_F(Referrals, EachRefusalInItsOrder) {
  // Each REFER is wrong in one way: a target that is not a SIP or telephone address, a user this
  // end does not have, and an extra Contact line.
  EXPECT_EQ(refer_status("mailto:carol@example.com", 1), "SIP/2.0 403 Forbidden");
  EXPECT_EQ(refer_status("sip:carol@192.0.2.30", 2, "sip:nobody@192.0.2.77"), "SIP/2.0 404 Not Found");
  EXPECT_EQ(refer_status("sip:carol@192.0.2.30", 3, "sip:agent@127.0.0.1", "Contact: <sip:x@192.0.2.9>\r\n"),
            "SIP/2.0 400 Bad Request");
  EXPECT_TRUE(all_of<event::ReferralRequested>(seen).empty());
  // A tel: target is allowed, so there is no answer yet and the application gets the request. The
  // refused ones before it never reached it.
  EXPECT_EQ(refer_status("tel:+15551234567", 4), "");
  std::vector<event::ReferralRequested> taken = all_of<event::ReferralRequested>(seen);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].account, account);
  EXPECT_TRUE(a.transfer_commands().is_referral(taken[0].referral));

  a.transfer_commands().set_referrals(false);
  EXPECT_EQ(refer_status("sip:carol@192.0.2.30", 5), "SIP/2.0 403 Forbidden");
}

TEST_F(Referrals, SixteenAreHeldTheSeventeenthIsBusyAndALapsedOneMakesRoom) {
  // Numbers 0 to 15 fill the sixteen places and get no answer, so number 16 is turned away at
  // once.
  for (uint32_t n = 0; n < 16; ++n) ASSERT_EQ(refer_status("sip:carol@192.0.2.30", n), "") << n;
  EXPECT_EQ(refer_status("sip:carol@192.0.2.30", 16), "SIP/2.0 486 Busy Here");

  const Instant lapse = kStart + a.transaction_timeout();
  // The boundary is exact: one millisecond early nothing lapses, and at the timeout all sixteen
  // do, each with a 408 to its sender and an event for the application.
  a.handle_timeout(lapse - Duration::from_millis(1));
  EXPECT_TRUE(answers().empty());
  a.handle_timeout(lapse);
  std::vector<std::string> out = answers();
  ASSERT_EQ(out.size(), 16u);
  EXPECT_EQ(status_line(out[0]), "SIP/2.0 408 Request Timeout");
  // Read from events() directly, because handle_timeout() does not move anything into seen.
  std::vector<event::ReferralLapsed> lapsed = all_of<event::ReferralLapsed>(events());
  ASSERT_EQ(lapsed.size(), 16u);
  EXPECT_EQ(lapsed[0].status, core::StatusCode(408));
  from_far(referral_text("sip:carol@192.0.2.30", 17), lapse);
  EXPECT_TRUE(answers().empty());
  // Sixteen held ones and the one just taken. The REFER answered 486 was never offered, so it is
  // not counted.
  EXPECT_EQ(all_of<event::ReferralRequested>(seen).size(), 17u);
}

TEST_F(Referrals, AnAcceptedReferralAnswersWithContactAndNotifiesInItsOwnDialog) {
  ASSERT_EQ(refer_status("sip:carol@192.0.2.30", 1), "");
  const CallHandle referral = all_of<event::ReferralRequested>(seen).at(0).referral;
  auto placed = a.transfer_commands().accept_referral(referral, nullptr, {}, kStart);
  ASSERT_TRUE(placed) << to_string(placed.error());
  // Once accepted, the handle no longer counts as a waiting referral, even though its subscription
  // goes on.
  EXPECT_FALSE(a.transfer_commands().is_referral(referral));
  std::vector<std::string> out = sent();
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(status_line(out[0]), "SIP/2.0 202 Accepted");
  // Outside a call the 202 itself opens the dialog, so the referrer needs a Contact to send later
  // requests to.
  EXPECT_TRUE(field(out[0], "Contact").has_value());
  // The NOTIFY goes to the referrer's contact under the Call-ID of the REFER, and id 1 is that
  // REFER's CSeq number.
  ASSERT_TRUE(out[1].starts_with("NOTIFY sip:peer@192.0.2.9:5080 "));
  EXPECT_EQ(field(out[1], "Call-ID"), "r1");
  EXPECT_EQ(field(out[1], "Event"), "refer;id=1");
  std::string invite = out[2];
  ASSERT_TRUE(invite.starts_with("INVITE sip:carol@192.0.2.30 "));
  from_far(reply(invite, "200 OK", "c1", {}, kTransferFarSdp));
  std::vector<std::string> last = requests("NOTIFY ");
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(field(last[0], "Subscription-State"), "terminated;reason=noresource");
  // The final NOTIFY also removes the record, so the handle is unknown from here on and cannot be
  // accepted again.
  EXPECT_FALSE(AgentInternals::transfers(a).table().contains(referral));
  EXPECT_FALSE(a.transfer_commands().accept_referral(referral, nullptr, {}, kStart));
}

TEST_F(Referrals, OutOfDialogReferSubscribeIsRefused) {
  // Refused even with referrals switched on: a refer subscription comes from a REFER, and a
  // SUBSCRIBE can only refresh or end one that exists.
  from_far(request("SUBSCRIBE", "sip:agent@127.0.0.1", "s1", "Event: refer\r\nExpires: 60\r\n"));
  EXPECT_EQ(status_line(answers().at(0)), "SIP/2.0 403 Forbidden");
}

}  // namespace
}  // namespace tovrek::ua::testing
