// A placed call followed through its answers, with the far end played by
// datagrams: progress and its states, PRACK, forks, the 2xx and its ACK,
// redirects, challenges, the 422 retry, and hang-ups by BYE and CANCEL.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "placed_call_fixture.hpp"
#include "testing/agent_internals.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_usage.hpp"

namespace tovrek::ua::testing {
namespace {

// --- Provisional responses -------------------------------------------------

struct ProgressCase {
  std::string_view name;
  std::string_view status;
  // True sends kFarSdp as the body; the test then also expects the call to have stored a far-end
  // description.
  bool body;
  CallState state;
};
void PrintTo(const ProgressCase& c, std::ostream* os) { *os << c.name; }

// The fixture is already a test class, so only the parameter interface is added; TestWithParam
// would bring in a second Test base. The leading :: matters because plain testing here would mean
// tovrek::ua::testing.
class ProgressStates : public PlacedCall, public ::testing::WithParamInterface<ProgressCase> {};

// The state is checked in the event and on the call itself, so that what the host is told and what
// the call holds can't drift apart.
TEST_P(ProgressStates, APreliminaryAnswerSetsTheStateItsBodyAndStatusGive) {
  const ProgressCase& c = GetParam();
  place();
  datagram(reply(invite, c.status, "b1", {}, c.body ? kFarSdp : ""));
  std::vector<event::CallProgress> progress = all_of<event::CallProgress>(events());
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].call, call);
  EXPECT_EQ(progress[0].state, c.state);
  EXPECT_FALSE(progress[0].answer_wanted);
  EXPECT_EQ(state(call), c.state);
  EXPECT_EQ(AgentInternals::calls(a).tables().calls.at(call).offer_answer.remote_sdp.has_value(), c.body);
}

// The body outweighs the status. A 180 with a description is early media, and a 183 without one is
// only ringing. A bare 150 leaves the call in Calling, though it is still reported as progress.
INSTANTIATE_TEST_SUITE_P(Responses, ProgressStates,
                         ::testing::Values(ProgressCase{"Ringing180", "180 Ringing", false, CallState::Ringing},
                                           ProgressCase{"Early183", "183 Session Progress", true, CallState::EarlyMedia},
                                           ProgressCase{"Early180WithBody", "180 Ringing", true, CallState::EarlyMedia},
                                           ProgressCase{"Bare183Rings", "183 Session Progress", false,
                                                        CallState::Ringing},
                                           ProgressCase{"Bare150Calls", "150 Queued", false, CallState::Calling}),
                         [](const auto& info) { return std::string(info.param.name); });

// The progress and the 2xx hand on the far end's description as the agent
// read it; a body that does not read hands on none.
TEST_F(PlacedCall, ProgressAndTheAnswerCarryTheDescriptionTheirBodyReadAs) {
  place();
  // The unreadable body doesn't cost the host its progress event; only the description in it is
  // left empty.
  datagram(reply(invite, "183 Session Progress", "b1", {}, "v=0\r\nnot a description\r\n"));
  std::vector<event::CallProgress> unreadable = all_of<event::CallProgress>(events());
  ASSERT_EQ(unreadable.size(), 1u);
  EXPECT_FALSE(unreadable[0].sdp);
  datagram(reply(invite, "183 Session Progress", "b1", {}, kFarSdp));
  std::vector<event::CallProgress> progress = all_of<event::CallProgress>(events());
  ASSERT_EQ(progress.size(), 1u);
  ASSERT_TRUE(progress[0].sdp);
  // Both sides are compared as parsed descriptions, so the order and spelling of the raw text play
  // no part.
  EXPECT_EQ(*progress[0].sdp, *core::sdp::SessionDescription::parse(kFarSdp, {}));
  datagram(reply(invite, "200 OK", "b1", {}, kFarSdp));
  std::vector<event::CallConfirmed> confirmed = all_of<event::CallConfirmed>(events());
  ASSERT_EQ(confirmed.size(), 1u);
  ASSERT_TRUE(confirmed[0].sdp);
  // The event must hold the same description that the call keeps for later comparisons.
  EXPECT_EQ(*confirmed[0].sdp, *AgentInternals::calls(a).tables().calls.at(call).offer_answer.remote_sdp);
}

TEST_F(PlacedCall, AReliable180IsAcknowledgedAtOnce) {
  place();
  // Require: 100rel together with an RSeq makes a provisional response reliable, and the caller
  // then owes it a PRACK.
  datagram(reply(invite, "180 Ringing", "b1", "Require: 100rel\r\nRSeq: 7\r\n"));
  std::string prack = next_request("PRACK ");
  ASSERT_FALSE(prack.empty());
  // RAck names what is acknowledged: RSeq 7 of the response, then the CSeq number and method of
  // the INVITE, 1 INVITE.
  EXPECT_EQ(field(prack, "RAck"), "7 1 INVITE");
  // This 180 brought no offer, so the PRACK has nothing to answer and doesn't wait for the host.
  EXPECT_EQ(field(prack, "Content-Length"), "0");
  EXPECT_EQ(all_of<event::CallProgress>(events()).at(0).state, CallState::Ringing);
}

TEST_F(PlacedCall, AnOfferInAReliable183WaitsForTheHostsAnswerWhichThePrackCarries) {
  // The INVITE goes out without an offer, which makes the description in the 183 the offer and
  // leaves the answer to this side.
  place(/*offer=*/false);
  datagram(reply(invite, "183 Session Progress", "b1", "Require: 100rel\r\nRSeq: 1\r\n", kFarSdp));
  // The PRACK is held back until there is an answer to put in it; answer_wanted tells the host
  // that it is being waited for.
  EXPECT_TRUE(requests("PRACK ").empty());
  std::vector<event::CallProgress> progress = all_of<event::CallProgress>(events());
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_TRUE(progress[0].answer_wanted);
  EXPECT_EQ(progress[0].state, CallState::EarlyMedia);

  // The host's one command for giving an answer is used here as for an offer in a 2xx; what the
  // call owes decides whether a PRACK or an ACK carries it. The kOffer text serves as the answer.
  auto answered = a.call_commands().accept_session_change(
      call, std::make_shared<const Bytes>(kOffer.begin(), kOffer.end()), kStart);
  ASSERT_TRUE(answered) << to_string(answered.error());
  std::string prack = next_request("PRACK ");
  ASSERT_FALSE(prack.empty());
  EXPECT_EQ(field(prack, "Content-Type"), "application/sdp");
  // The host's bytes go out unchanged as the body.
  EXPECT_TRUE(prack.ends_with(kOffer)) << prack;
  EXPECT_TRUE(AgentInternals::calls(a).call_has_local_sdp(call));
  // Nothing is owed any more.
  EXPECT_FALSE(a.call_commands().accept_session_change(
      call, std::make_shared<const Bytes>(kOffer.begin(), kOffer.end()), kStart));
}

// --- The 2xx ------------------------------------------------------------------

TEST_F(PlacedCall, A200ConfirmsWithABodilessAckAndArmsTheSessionTimer) {
  place();
  datagram(reply(invite, "180 Ringing", "b1"));
  datagram(reply(invite, "200 OK", "b1", {}, kFarSdp));
  std::string ack = next_request("ACK ");
  ASSERT_FALSE(ack.empty());
  // Offer and answer were already exchanged in the INVITE and the 200, so the ACK has no
  // description to carry.
  EXPECT_EQ(field(ack, "Content-Length"), "0");
  // The ACK repeats the INVITE's sequence number and changes only the method.
  EXPECT_EQ(field(ack, "CSeq"), "1 ACK");
  std::vector<event::CallConfirmed> confirmed = all_of<event::CallConfirmed>(events());
  ASSERT_EQ(confirmed.size(), 1u);
  EXPECT_FALSE(confirmed[0].answer_wanted);
  EXPECT_EQ(state(call), CallState::Confirmed);
  const CallRecord& record = AgentInternals::calls(a).tables().calls.at(call);
  ASSERT_TRUE(record.refresh.session_timer);
  EXPECT_EQ(record.refresh.session_timer->interval, Duration::from_secs(1800));
  // The deadline is half the interval, 1800 / 2 = 900 seconds, which leaves the other half for the
  // refresh to get through before the session expires.
  EXPECT_EQ(AgentInternals::calls(a).tables().session_timers.at(call), kStart + Duration::from_secs(900));
  EXPECT_EQ(record.refresh.session_timer->min_se, kMinSessionInterval);
}

TEST_F(PlacedCall, AnOfferInThe2xxIsAnsweredInTheAck) {
  place(/*offer=*/false);
  datagram(reply(invite, "200 OK", "b1", {}, kFarSdp));
  // A 2xx is normally acknowledged at once, but this one carries the offer, and the ACK is the
  // only message left that can take the answer.
  EXPECT_TRUE(requests("ACK ").empty());
  std::vector<event::CallConfirmed> confirmed = all_of<event::CallConfirmed>(events());
  ASSERT_EQ(confirmed.size(), 1u);
  EXPECT_TRUE(confirmed[0].answer_wanted);

  // The answer releases the ACK that was held back.
  ASSERT_TRUE(a.call_commands().accept_session_change(call, std::make_shared<const Bytes>(kOffer.begin(), kOffer.end()),
                                                      kStart));
  std::string ack = next_request("ACK ");
  ASSERT_FALSE(ack.empty());
  EXPECT_TRUE(ack.ends_with(kOffer)) << ack;
}

// --- Forks -----------------------------------------------------------------

TEST_F(PlacedCall, TwoRingingBranchesFirst200ConfirmsOtherIsLostAndItsLate200IsHungUp) {
  // Responses to one INVITE with different To tags belong to different dialogs. The first tag, b1,
  // stays with the handle the host already has, and b2 gets a sibling handle of its own.
  place();
  datagram(reply(invite, "180 Ringing", "b1"));
  datagram(reply(invite, "180 Ringing", "b2"));
  std::vector<Event> es = events();
  std::vector<event::CallForked> forked = all_of<event::CallForked>(es);
  // Only the second branch is announced as a fork, and its ringing is then reported under the
  // sibling's handle.
  ASSERT_EQ(forked.size(), 1u);
  EXPECT_EQ(forked[0].call, call);
  const CallHandle sibling = forked[0].sibling;
  std::vector<event::CallProgress> progress = all_of<event::CallProgress>(es);
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[1].call, sibling);
  EXPECT_EQ(state(sibling), CallState::Ringing);

  // The second branch answers first: it is the call now.
  datagram(reply(invite, "200 OK", "b2", {}, kFarSdp));
  EXPECT_FALSE(next_request("ACK ").empty());
  es = events();
  ASSERT_EQ(all_of<event::CallConfirmed>(es).size(), 1u);
  // The confirmed call is the sibling, so a host that watches only its first handle would see that
  // call end and miss the one that was answered.
  EXPECT_EQ(all_of<event::CallConfirmed>(es)[0].call, sibling);
  std::vector<event::CallEnded> ended = all_of<event::CallEnded>(es);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].call, call);
  // The losing branch ends as soon as the other is confirmed, without waiting for a final response
  // of its own.
  EXPECT_EQ(ended[0].reason, CallEndReason::ForkLost);
  EXPECT_EQ(a.call_commands().call_state(call), 255);

  // The far end of b1 also believes it has a call. Its 200 must be acknowledged to stop the
  // resending, and a BYE then takes the dialog down, although the host's call for it is already
  // gone.
  datagram(reply(invite, "200 OK", "b1", {}, kFarSdp));
  std::vector<std::string> out = sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].starts_with("ACK ")) << out[0];
  EXPECT_TRUE(out[1].starts_with("BYE ")) << out[1];
  EXPECT_EQ(field(out[1], "Reason"), "SIP;cause=200;text=\"Call completed elsewhere\"");
  // The BYE must carry the tag of the late branch; with b2 it would hang up the confirmed call.
  EXPECT_TRUE(field(out[1], "To")->ends_with(";tag=b1")) << out[1];
  EXPECT_TRUE(all_of<event::CallConfirmed>(events()).empty());
}

// An INVITE from the far end whose Replaces names one early dialog of the
// placed INVITE by its Call-ID and tags.
std::optional<CallHandle> replacing(PlacedCall& t, std::string_view remote_tag, int n) {
  // The From tag of the placed INVITE is this side's tag. It becomes the to-tag, because Replaces
  // names the tags as seen by the side that receives it; the far end's tag becomes the from-tag.
  const std::string from = *field(t.invite, "From");
  const std::string replaces = "Replaces: " + *field(t.invite, "Call-ID") +
                               ";to-tag=" + from.substr(from.find(";tag=") + 5) + ";from-tag=" +
                               std::string(remote_tag) + "\r\n";
  // The number keeps the incoming INVITEs apart, so that one isn't taken for a repeat of another.
  t.datagram(request("INVITE", "sip:alice@192.0.2.1:5060", "replacing-" + std::to_string(n), replaces));
  std::vector<event::IncomingCall> in = all_of<event::IncomingCall>(t.events());
  // An INVITE that is refused before the host hears of it shows up here as no event. Reading the
  // events also uses them up.
  if (in.empty()) return std::nullopt;
  return in.front().call;
}

TEST_F(PlacedCall, AReplacesNamesTheRingingBranchWhoseTagsItCarries) {
  place();
  datagram(reply(invite, "180 Ringing", "b1"));
  datagram(reply(invite, "180 Ringing", "b2"));
  std::vector<event::CallForked> forked = all_of<event::CallForked>(events());
  ASSERT_EQ(forked.size(), 1u);
  (void)sent();
  std::optional<CallHandle> first = replacing(*this, "b1", 1);
  ASSERT_TRUE(first);
  // Both branches share the Call-ID and the local tag, so only the far end's tag can tell them
  // apart: b1 leads to the first handle, b2 to the sibling.
  EXPECT_EQ(AgentInternals::calls(a).tables().calls.at(*first).links.replaces, call);
  std::optional<CallHandle> second = replacing(*this, "b2", 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(AgentInternals::calls(a).tables().calls.at(*second).links.replaces, forked[0].sibling);
  // Tags match byte for byte: another case is another dialog.
  EXPECT_FALSE(replacing(*this, "B1", 3));
  bool refused = false;
  // The INVITE may draw more than one response, so the 481 is looked for among whatever was sent.
  for (const std::string& m : sent()) refused = refused || m.starts_with("SIP/2.0 481 ");
  EXPECT_TRUE(refused);
}

TEST_F(PlacedCall, AProvisionalWithoutToTagMakesNoSibling) {
  place();
  datagram(reply(invite, "180 Ringing", "b1"));
  // No tag is given to this reply. Without one there is no dialog to tell apart from b1, so the
  // progress goes to the call that exists.
  datagram(reply(invite, "183 Session Progress"));
  std::vector<Event> es = events();
  EXPECT_TRUE(all_of<event::CallForked>(es).empty());
  ASSERT_EQ(all_of<event::CallProgress>(es).size(), 2u);
  EXPECT_EQ(all_of<event::CallProgress>(es)[1].call, call);
}

// --- Redirects -----------------------------------------------------------------

TEST_F(PlacedCall, A302IsFollowedByPreferenceWithTheSameCallIdAndTo) {
  place(true, /*follow_redirects=*/true);
  const std::string call_id = *field(invite, "Call-ID");
  const std::string to = *field(invite, "To");
  // A contact without a q value counts as 1.0, so b comes first, then c with 0.9 and a with 0.5,
  // whatever their order in the header.
  datagram(reply(invite, "302 Moved Temporarily", "r1",
                 "Contact: <sip:a@192.0.2.20>;q=0.5, <sip:b@192.0.2.21;method=INVITE;lr?x=y>, "
                 "<sip:c@192.0.2.22>;q=0.9\r\n"));
  std::vector<std::string> targets, cseqs;
  for (int i = 0; i < 3; ++i) {
    std::string next = next_request("INVITE ");
    ASSERT_FALSE(next.empty()) << i;
    // The request line is cut before " SIP/2.0", leaving the method and the target.
    targets.push_back(next.substr(0, next.find(" SIP/2.0")));
    cseqs.push_back(*field(next, "CSeq"));
    EXPECT_EQ(field(next, "Call-ID"), call_id);
    // The To field stays as first sent; taking over the tag r1 from the 302 would turn the new
    // INVITE into a request inside a dialog.
    EXPECT_EQ(field(next, "To"), to);
    EXPECT_EQ(state(call), CallState::Calling);
    // A 486 refuses one target only, so it moves the call on to the next and isn't reported while
    // targets are left.
    datagram(reply(next, "486 Busy Here", "x" + std::to_string(i)));
  }
  // The method parameter and the headers after the question mark are dropped from b's address,
  // since a contact must not choose them for the new request; lr stays.
  EXPECT_EQ(targets, (std::vector<std::string>{"INVITE sip:b@192.0.2.21;lr", "INVITE sip:c@192.0.2.22",
                                                "INVITE sip:a@192.0.2.20"}));
  // Each try is a new transaction in the same Call-ID, so the sequence number goes up by one from
  // the first INVITE's 1.
  EXPECT_EQ(cseqs, (std::vector<std::string>{"2 INVITE", "3 INVITE", "4 INVITE"}));
  std::vector<event::CallEnded> ended = all_of<event::CallEnded>(events());
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, CallEndReason::Refused);
  // With the targets used up, the call ends once, with the status of the last refusal and not the
  // 302.
  EXPECT_EQ(ended[0].status, core::StatusCode(486));
}

struct FinalRefusalCase {
  std::string_view name;
  std::string_view status;
};
void PrintTo(const FinalRefusalCase& c, std::ostream* os) { *os << c.name; }

class RedirectStops : public PlacedCall, public ::testing::WithParamInterface<FinalRefusalCase> {};

// The second contact is still untried when the first one answers. These statuses must end the call
// there, unlike the 486 above, which moves on.
TEST_P(RedirectStops, EvenWithTargetsPending) {
  place(true, true);
  datagram(reply(invite, "302 Moved", "r1", "Contact: <sip:a@192.0.2.20>, <sip:b@192.0.2.21>\r\n"));
  std::string next = next_request("INVITE ");
  ASSERT_FALSE(next.empty());
  datagram(reply(next, GetParam().status, "x1"));
  EXPECT_TRUE(requests("INVITE ").empty());
  std::vector<event::CallEnded> ended = all_of<event::CallEnded>(events());
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, CallEndReason::Refused);
  // The expected code is read from the first three characters of the status, so "603 Decline"
  // gives 603.
  EXPECT_EQ(ended[0].status->code(), std::stoi(std::string(GetParam().status.substr(0, 3))));
}

INSTANTIATE_TEST_SUITE_P(Statuses, RedirectStops,
                         ::testing::Values(FinalRefusalCase{"AlternativeService380", "380 Alternative Service"},
                                           FinalRefusalCase{"Decline603", "603 Decline"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlacedCall, NoNinthTargetIsTried) {
  place(true, true);
  std::string contacts = "Contact: ";
  for (int i = 0; i < 10; ++i) contacts += (i ? ", " : "") + std::string("<sip:t") + std::to_string(i) + "@192.0.2.30>";
  datagram(reply(invite, "302 Moved", "r1", contacts + "\r\n"));
  int tried = 0;
  // Each target refuses in turn until no further INVITE comes. Ten contacts were given and eight
  // are tried, so two stay unused and the limit, not the end of the list, stops the loop.
  for (std::string next = next_request("INVITE "); !next.empty(); next = next_request("INVITE ")) {
    ++tried;
    datagram(reply(next, "480 Unavailable", "x"));
  }
  // The first target and eight redirections.
  EXPECT_EQ(tried, 8);
  std::vector<event::CallEnded> ended = all_of<event::CallEnded>(events());
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].status, core::StatusCode(480));
}

TEST_F(PlacedCall, ARedirectIsNotFollowedUnlessAskedFor) {
  // Following redirects has to be asked for when placing the call. Otherwise the 302 is an
  // ordinary refusal, and the event hands the response to the host.
  place();
  datagram(reply(invite, "302 Moved", "r1", "Contact: <sip:a@192.0.2.20>\r\n"));
  EXPECT_TRUE(requests("INVITE ").empty());
  std::vector<event::CallEnded> ended = all_of<event::CallEnded>(events());
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].status, core::StatusCode(302));
  ASSERT_TRUE(ended[0].response);
}

// --- 422 --------------------------------------------------------------------

struct MinSeCase {
  std::string_view name;
  std::string_view min_se;
  std::string expires;
  // Empty means that the repeated INVITE must have no Min-SE header, not that its value goes
  // unchecked.
  std::optional<std::string> sent_min_se;
};
void PrintTo(const MinSeCase& c, std::ostream* os) { *os << c.name; }

class IntervalTooSmall : public PlacedCall, public ::testing::WithParamInterface<MinSeCase> {};

TEST_P(IntervalTooSmall, TheInviteGoesOnceMoreAskingForTheMinimum) {
  const MinSeCase& c = GetParam();
  place();
  datagram(reply(invite, "422 Session Interval Too Small", "s1", "Min-SE: " + std::string(c.min_se) + "\r\n"));
  std::string again = next_request("INVITE ");
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(field(again, "Session-Expires"), c.expires);
  // Both sides are optional, so a missing header equals an empty expectation.
  EXPECT_EQ(field(again, "Min-SE"), c.sent_min_se);
  // The repeat is a new transaction of the same call: next sequence number, same Call-ID, and no
  // end reported to the host.
  EXPECT_EQ(field(again, "CSeq"), "2 INVITE");
  EXPECT_EQ(field(again, "Call-ID"), field(invite, "Call-ID"));
  EXPECT_TRUE(all_of<event::CallEnded>(events()).empty());
  EXPECT_EQ(state(call), CallState::Calling);

  // Only one repeat is allowed. The second 422 names a larger minimum that could be met, yet it
  // ends the call, so two ends that disagree can't loop.
  datagram(reply(again, "422 Session Interval Too Small", "s2", "Min-SE: 600\r\n"));
  EXPECT_TRUE(requests("INVITE ").empty());
  std::vector<event::CallEnded> ended = all_of<event::CallEnded>(events());
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, CallEndReason::Refused);
  EXPECT_EQ(ended[0].status, core::StatusCode(422));
}

// A minimum of 60 lies below the floor, so the repeat asks for 90 and needs no Min-SE. With
// "300;x=1" the parameter is dropped, and 300 goes into both headers.
INSTANTIATE_TEST_SUITE_P(MinSe, IntervalTooSmall,
                         ::testing::Values(MinSeCase{"BelowTheFloor", "60", "90", std::nullopt},
                                           MinSeCase{"AboveTheFloor", "300;x=1", "300", "300"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlacedCall, ARingingCallRetriedAfter422WaitsWhenItsTimerFalls) {
  place();
  datagram(reply(invite, "422 Session Interval Too Small", "s1", "Min-SE: 90\r\n"));
  std::string again = next_request("INVITE ");
  ASSERT_FALSE(again.empty());
  datagram(reply(again, "180 Ringing", "b1"));
  // 45 seconds is half of the 90 agreed after the 422, the moment a confirmed call would refresh.
  // This call is still ringing and has no session to refresh, so the timer must neither end it nor
  // be lost.
  a.handle_timeout(kStart + Duration::from_secs(45));
  EXPECT_NE(a.call_commands().call_state(call), 255);
  EXPECT_TRUE(all_of<event::CallEnded>(events()).empty());
  ASSERT_TRUE(AgentInternals::calls(a).tables().calls.at(call).refresh.session_timer);
  // The deadline has been moved past the present time; left in the past, it would fall due again
  // at once.
  EXPECT_LT(kStart + Duration::from_secs(45), AgentInternals::calls(a).tables().session_timers.at(call));
}

// --- Challenges --------------------------------------------------------------

TEST_F(PlacedCall, A407IsAnsweredWithTheAccountsCredentials) {
  // The credentials come from the account, so the host has no part in answering the challenge.
  place(true, false, account_config().set_credentials(core::Credentials(as_bytes("alice"), as_bytes("secret"))));
  datagram(reply(invite, "407 Proxy Authentication Required", "p1",
                 "Proxy-Authenticate: Digest realm=\"example.com\", nonce=\"n1\"\r\n"));
  std::string again = next_request("INVITE ");
  ASSERT_FALSE(again.empty());
  // A 407 comes from a proxy and is answered in Proxy-Authorization; Authorization is the field
  // for a 401.
  EXPECT_TRUE(field(again, "Proxy-Authorization")->starts_with("Digest ")) << again;
  EXPECT_EQ(field(again, "CSeq"), "2 INVITE");
  EXPECT_TRUE(all_of<event::CallEnded>(events()).empty());
  EXPECT_EQ(state(call), CallState::Calling);
}

TEST_F(PlacedCall, A407WithoutCredentialsEndsTheCallInTheSameTurn) {
  place();
  datagram(reply(invite, "407 Proxy Authentication Required", "p1",
                 "Proxy-Authenticate: Digest realm=\"example.com\", nonce=\"n1\"\r\n"));
  // There is nothing to answer the challenge with, so the 407 is final. The call ends while the
  // datagram is handled, with no timer needed.
  EXPECT_TRUE(requests("INVITE ").empty());
  std::vector<event::CallEnded> ended = all_of<event::CallEnded>(events());
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, CallEndReason::Refused);
  EXPECT_EQ(ended[0].status, core::StatusCode(407));
  EXPECT_EQ(a.call_commands().call_state(call), 255);
}

// --- Hanging up ----------------------------------------------------------------

TEST_F(PlacedCall, TheByeCarriesOneReasonJoiningSipAndQ850NotTheApplications) {
  place();
  // The application sets a Reason of its own and a Subject, so the test can show which of its
  // headers reach the BYE.
  ASSERT_TRUE(a.call_commands().set_call_headers(call, std::vector<std::pair<core::HeaderName, std::string>>{
                                           {core::HeaderName::other("Reason"), "SIP;cause=600"},
                                           {core::KnownName::Subject, "bye"}}));
  datagram(reply(invite, "200 OK", "b1", {}, kFarSdp));
  (void)sent();
  (void)events();
  ASSERT_TRUE(a.call_commands().hangup_for(call, {Reason::sip(480, "gone"), Reason::q850(16)}, kStart));
  std::string bye = next_request("BYE ");
  ASSERT_FALSE(bye.empty());
  // The reasons given with the hang-up are joined by a comma into one field in the order given,
  // and they displace the application's cause=600.
  EXPECT_EQ(field(bye, "Reason"), "SIP;cause=480;text=\"gone\", Q.850;cause=16");
  // The search starts one character after the first "Reason:", so it finds only a second header.
  EXPECT_EQ(bye.find("Reason:", bye.find("Reason:") + 1), std::string::npos) << bye;
  EXPECT_EQ(field(bye, "Subject"), "bye");
  // The call lasts until its BYE is answered.
  EXPECT_EQ(state(call), CallState::Terminating);
  EXPECT_TRUE(all_of<event::CallEnded>(events()).empty());
  // The answer to the BYE is what ends the call and brings the one ended event.
  datagram(reply(bye, "200 OK"));
  EXPECT_EQ(a.call_commands().call_state(call), 255);
  std::vector<event::CallEnded> ended = all_of<event::CallEnded>(events());
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, CallEndReason::LocalHangup);
}

TEST_F(PlacedCall, AHangUpBeforeAnyAnswerCancelsAndThe487EndsItCancelled) {
  place();
  // No response has come yet. SIP forbids a CANCEL before the first provisional, so the hang-up is
  // remembered together with its reasons.
  ASSERT_TRUE(a.call_commands().hangup_for(call, {Reason::sip(487, "left"), Reason::q850(16)}, kStart));
  EXPECT_EQ(state(call), CallState::Terminating);
  // The CANCEL waits for the first provisional.
  EXPECT_TRUE(requests("CANCEL ").empty());
  datagram(reply(invite, "100 Trying"));
  std::string cancel = next_request("CANCEL ");
  ASSERT_FALSE(cancel.empty());
  // The reasons from the hang-up were kept until the CANCEL could go out.
  EXPECT_EQ(field(cancel, "Reason"), "SIP;cause=487;text=\"left\", Q.850;cause=16");
  // Hanging up again succeeds but sends nothing, so a host may repeat the command without causing
  // a second CANCEL.
  ASSERT_TRUE(a.call_commands().hangup(call, kStart));
  EXPECT_TRUE(sent().empty());
  // This 200 answers only the CANCEL. The INVITE still needs its own final response, the 487,
  // which is then acknowledged.
  datagram(reply(cancel, "200 OK"));
  datagram(reply(invite, "487 Request Terminated", "b1"));
  EXPECT_FALSE(next_request("ACK ").empty());
  std::vector<event::CallEnded> ended = all_of<event::CallEnded>(events());
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, CallEndReason::Cancelled);
  // The 487 only results from the hang-up, so it isn't passed on as a refusal status.
  EXPECT_EQ(ended[0].status, std::nullopt);
}

TEST_F(PlacedCall, A200CrossingTheCancelIsAcknowledgedAndHungUpWithoutConfirming) {
  place();
  datagram(reply(invite, "180 Ringing", "b1"));
  ASSERT_TRUE(a.call_commands().hangup(call, kStart));
  ASSERT_FALSE(next_request("CANCEL ").empty());
  // The far end answered before the CANCEL reached it, so the call exists there and can no longer
  // be cancelled. It is acknowledged and then closed by a BYE, in that order.
  datagram(reply(invite, "200 OK", "b1", {}, kFarSdp));
  std::vector<std::string> out = sent();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].starts_with("ACK ")) << out[0];
  EXPECT_TRUE(out[1].starts_with("BYE ")) << out[1];
  std::vector<Event> es = events();
  // The host has already hung up, so it isn't told of a confirmed call. The end is reported only
  // when the BYE is answered.
  EXPECT_TRUE(all_of<event::CallConfirmed>(es).empty());
  EXPECT_TRUE(all_of<event::CallEnded>(es).empty());
  datagram(reply(out[1], "200 OK"));
  es = events();
  ASSERT_EQ(all_of<event::CallEnded>(es).size(), 1u);
  // The reason is LocalHangup and not Cancelled, because a BYE ended the call.
  EXPECT_EQ(all_of<event::CallEnded>(es)[0].reason, CallEndReason::LocalHangup);
}

TEST_F(PlacedCall, ASilentFarEndIsUnreachableAtTimerB) {
  place();
  // Timer B is 64 times T1, which is 32 seconds at the usual 500 ms; the two times lie one second
  // to either side of it.
  a.handle_timeout(kStart + Duration::from_secs(31));
  EXPECT_TRUE(all_of<event::CallEnded>(events()).empty());
  a.handle_timeout(kStart + Duration::from_secs(33));
  std::vector<event::CallEnded> ended = all_of<event::CallEnded>(events());
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, CallEndReason::Unreachable);
  // No response arrived, so there is no status to report.
  EXPECT_EQ(ended[0].status, std::nullopt);
}

TEST_F(PlacedCall, RejectingIsOnlyForReceivedCallsAndOnlyWithAFailure) {
  place();
  // The status is checked before the call: a 200 is refused for its range, although this placed
  // call couldn't be rejected either.
  auto below = a.call_commands().reject(call, core::StatusCode(200), kStart);
  ASSERT_FALSE(below);
  EXPECT_EQ(to_string(below.error()), "a 200 does not reject a call: rejections are 300 to 699");
  // With a valid status, the call's state is the obstacle, and the error names it.
  auto placed = a.call_commands().reject(call, core::StatusCode(486), kStart);
  ASSERT_FALSE(placed);
  EXPECT_EQ(to_string(placed.error()), "the call is calling");
  // A refused command leaves nothing behind: no message is sent and the state stays the same.
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(state(call), CallState::Calling);
  EXPECT_EQ(to_string(a.call_commands().hangup(99, kStart).error()), "no such call");
}

}  // namespace
}  // namespace tovrek::ua::testing
