// Offers inside a call's dialog, from either end: far-end re-INVITEs
// answered by the call or kept for the host, the guards that refuse them,
// hold and resume with their deferral, the 491 retry, and the session
// timer's refreshes and expiry.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "placed_call_fixture.hpp"
#include "received_call_fixture.hpp"
#include "testing/agent_internals.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_usage.hpp"

namespace tovrek::ua::testing {
namespace {

// Origin version 1, with ICE credentials and two codecs, so that a single text edit can change the
// direction, the address, the password, the codec order or the profile.
const std::string kPeerSdp =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.9\r\ns=-\r\nc=IN IP4 127.0.0.9\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0 8\r\n"
    "a=ice-ufrag:peer\r\na=ice-pwd:peerpasswordpeerpassword\r\na=sendrecv\r\n";
// Origin version 2. Each changed description this end sends raises it by one, and the tests count
// offers and answers by looking for "o=- 2 3", "o=- 2 4" and so on.
const std::string kOurSdp =
    "v=0\r\no=- 2 2 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 5000 RTP/AVP 0 8\r\n"
    "a=sendrecv\r\n";
const std::string kWarning = "399 tovrek \"the session description could not be read\"";

// `text` with its first `from` replaced by `to`.
std::string edited(std::string text, std::string_view from, std::string_view to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // The expectation above does not stop the test, and replacing at npos would throw. A missing
  // `from` therefore fails the test and returns the text unedited.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The peer's description at the next version with one edit.
std::string peer_offer(std::string_view from = {}, std::string_view to = {}) {
  // The version is always 2, however often this is called, because each edit starts again from
  // kPeerSdp. With no arguments the version is the only change.
  std::string sdp = edited(kPeerSdp, "o=- 1 1", "o=- 1 2");
  return from.empty() ? sdp : edited(sdp, from, to);
}

std::optional<std::string> media_direction(const std::string& message) {
  // The trailing CR LF makes the match end with the line. The search follows this list and not the
  // order in the message, so it suits descriptions with one direction line. The result drops the
  // "a=", giving "sendonly" for example.
  for (std::string_view d : {"a=sendrecv", "a=sendonly", "a=recvonly", "a=inactive"})
    if (message.find(std::string(d) + "\r\n") != std::string::npos) return std::string(d.substr(2));
  return std::nullopt;
}

// Plays the far end of a call this agent received. The usual order is confirmed(), then reoffer()
// or a host command, then a look at what was sent and at the events gathered in `seen`.
struct InDialog : ReceivedCall {
  CallHandle call = 0;
  // Kept because in_dialog() builds the far end's later requests from it.
  std::string ok;  // the 200 that made the dialog
  // The far end's last CSeq. The INVITE and its ACK use 1, and reoffer() raises it first, so the
  // first re-INVITE carries 2.
  uint32_t cseq = 1;

  // A received call answered and acknowledged.
  void confirmed(std::string_view call_id = "reneg", std::string_view extra = {}) {
    std::optional<CallHandle> made = invite(call_id, std::string(extra) + kSdpType, kPeerSdp);
    ASSERT_TRUE(made);
    call = *made;
    ASSERT_TRUE(a.call_commands().answer(call, shared(kOurSdp), clock));
    ok = only(sent(), "200");
    // An ACK repeats the CSeq number of the INVITE it acknowledges, hence 1 and no increment.
    from_peer(in_dialog("ACK", call_id, ok, 1));
    ASSERT_EQ(a.call_commands().call_state(call), static_cast<uint8_t>(CallState::Confirmed));
    // Events from setting up the call are dropped, so later counts cover only what the test itself
    // causes.
    seen.clear();
  }
  // The far end's re-INVITE (or UPDATE) with `body` as SDP; what was sent back.
  std::vector<std::string> reoffer(std::string_view body, std::string_view method = "INVITE",
                                   std::string_view extra = {}) {
    // Cleared before the request goes in, so afterwards `seen` holds only events from this offer
    // on.
    seen.clear();
    // An empty body also leaves out the content type, which makes the request one without an
    // offer.
    std::string head = body.empty() ? std::string(extra) : kSdpType + std::string(extra);
    // The Call-ID is fixed to "reneg", so this only fits a call set up with the default name of
    // confirmed(). Tests with other names build the request themselves.
    from_peer(in_dialog(method, "reneg", ok, ++cseq, head, body));
    return answers();
  }
  // The requests this end sent now that start with `start`.
  std::vector<std::string> sent_requests(std::string_view start) {
    // sent() hands each message over once, so whatever does not match `start` is lost. Asking for
    // "INVITE " first would throw away an ACK or a 200 that a later check wants.
    std::vector<std::string> out;
    for (std::string& m : sent())
      if (m.starts_with(start)) out.push_back(std::move(m));
    return out;
  }
  std::string one_reinvite() {
    std::vector<std::string> out = sent_requests("INVITE ");
    EXPECT_EQ(out.size(), 1u);
    // The count above is not fatal, so an empty string is returned rather than reading the front
    // of an empty vector.
    return out.empty() ? std::string() : out.front();
  }
  void tick_at(Duration after) {
    // `after` counts from kStart and not from the current clock: calls with 299 s and then 300 s
    // lie one second apart.
    clock = kStart + after;
    a.handle_timeout(clock);
    // Events are appended to `seen`, so a test that wants only those of this tick has to clear it
    // beforehand.
    for (Event& e : events()) seen.push_back(std::move(e));
  }
};

// --- Far-end offers ------------------------------------------------------------

struct OfferCase {
  // `from` and `to` are the one edit applied to the peer's description; `answered_by_call` says
  // whether the agent replies by itself or leaves the offer to the host.
  std::string_view name;
  std::string from, to;
  bool answered_by_call;
};
// Failure messages then show the case name instead of a dump of the struct's bytes.
void PrintTo(const OfferCase& c, std::ostream* os) { *os << c.name; }

class FarEndOffers : public InDialog, public ::testing::WithParamInterface<OfferCase> {};

TEST_P(FarEndOffers, OnlyDirectionOrAddressIsAnsweredByTheCallElseTheHostIsAsked) {
  const OfferCase& c = GetParam();
  confirmed();
  std::vector<std::string> out = reoffer(peer_offer(c.from, c.to));
  if (c.answered_by_call) {
    std::string answer = only(out, "200");
    EXPECT_EQ(field(answer, "Allow"), kAllowLine);
    EXPECT_EQ(field(answer, "Contact"), "<sip:agent@127.0.0.1:5060>");
    EXPECT_EQ(field(answer, "Content-Type"), "application/sdp");
    // The agent's own answer is its last description at the next version, 3 after the 2 it was
    // answered with.
    EXPECT_NE(answer.find("o=- 2 3 IN IP4 127.0.0.1"), std::string::npos) << answer;
    EXPECT_TRUE(all_of<event::Reoffer>(seen).empty());
    std::vector<event::SessionChanged> changed = all_of<event::SessionChanged>(seen);
    ASSERT_EQ(changed.size(), 1u);
    // The second flag is the far end's hold. It is set for the sendonly case and clear for the new
    // address, which changes the session without holding it.
    EXPECT_EQ(changed[0].hold, (Hold{false, c.to.find("sendonly") != std::string::npos}));
  } else {
    // Nothing may go out yet: the transaction stays open until the host accepts or rejects.
    EXPECT_TRUE(out.empty());
    ASSERT_EQ(all_of<event::Reoffer>(seen).size(), 1u);
    EXPECT_TRUE(all_of<event::SessionChanged>(seen).empty());
  }
}

// The first two cases touch only direction or address. The other four change the password, codec
// order, profile or number of media lines, which the call must not settle alone. The case name
// becomes part of the test name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Changes, FarEndOffers,
    ::testing::Values(OfferCase{"HoldBySendonly", "a=sendrecv", "a=sendonly", true},
                      OfferCase{"NewMediaAddress", "c=IN IP4 127.0.0.9", "c=IN IP4 127.0.0.19", true},
                      OfferCase{"NewIcePassword", "peerpasswordpeerpassword", "otherpasswordotherpass", false},
                      OfferCase{"ReorderedCodecs", "RTP/AVP 0 8", "RTP/AVP 8 0", false},
                      OfferCase{"SecureProfile", "RTP/AVP", "RTP/SAVP", false},
                      OfferCase{"NewMediaLine", "a=sendrecv\r\n", "a=sendrecv\r\nm=video 4002 RTP/AVP 96\r\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct AnswerCase {
  std::string_view name;
  uint16_t status;  // 200: accepted with the host's answer
  // No value means the header must be absent. Of these cases only 488 carries a Warning.
  std::optional<std::string> warning;
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class HostAnswers : public InDialog, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(HostAnswers, TheHeldOfferIsAnsweredOnceOnItsTransaction) {
  const AnswerCase& c = GetParam();
  confirmed();
  // Swapping the codecs is a change the call does not answer itself, so the empty result shows the
  // offer is now held for the host.
  ASSERT_TRUE(reoffer(peer_offer("RTP/AVP 0 8", "RTP/AVP 8 0")).empty());
  std::string answer;
  if (c.status == 200) {
    ASSERT_TRUE(a.call_commands().accept_session_change(call, shared(edited(kOurSdp, "o=- 2 2", "o=- 2 3")), clock));
    answer = only(answers(), "200");
    EXPECT_EQ(field(answer, "Allow"), kAllowLine);
    EXPECT_TRUE(field(answer, "Contact"));
    // Read from events() and not from `seen`, because the event is raised by the host's command
    // and not by a message from the far end.
    EXPECT_EQ(all_of<event::SessionChanged>(events()).size(), 1u);
    // Accepting makes the held offer the current remote description.
    EXPECT_NE(AgentInternals::calls(a).tables().calls.at(call).offer_answer.remote_sdp->to_string().find("RTP/AVP 8 0"),
              std::string::npos);
  } else {
    ASSERT_TRUE(a.call_commands().reject_session_change(call, core::StatusCode(c.status), clock));
    answer = only(answers(), std::to_string(c.status));
    // After a rejection the session goes on with the previous remote description, so the reordered
    // codecs must not appear in it.
    EXPECT_EQ(AgentInternals::calls(a).tables().calls.at(call).offer_answer.remote_sdp->to_string().find("RTP/AVP 8 0"),
              std::string::npos);
  }
  EXPECT_EQ(field(answer, "Warning"), c.warning);
  EXPECT_EQ(field(answer, "CSeq"), "2 INVITE");
  // Answered: nothing is held any more.
  auto again = a.call_commands().reject_session_change(call, core::StatusCode(488), clock);
  ASSERT_FALSE(again);
  // The first answer used up the held offer and the call went back to confirmed, so a second one
  // has nothing to act on and says so.
  EXPECT_EQ(to_string(again.error()), "the call is confirmed");
}

INSTANTIATE_TEST_SUITE_P(Answers, HostAnswers,
                         ::testing::Values(AnswerCase{"Accepted", 200, std::nullopt},
                                           AnswerCase{"Unacceptable488", 488, kWarning},
                                           AnswerCase{"Declined603", 603, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// A held request still waits for a final response when the call ends. Hanging up must close it
// with 487, or the far end's transaction would be left to time out.
TEST_F(InDialog, HangingUpWhileTheHostHoldsAnOfferAnswersIt487) {
  for (std::string_view method : {"INVITE", "UPDATE"}) {
    SCOPED_TRACE(method);
    confirmed(std::string("ending-") + std::string(method));
    const std::string call_id = "ending-" + std::string(method);
    seen.clear();
    // Built by hand because reoffer() only knows the Call-ID "reneg". `cseq` is not reset between
    // the two calls, so the INVITE carries 2 and the UPDATE 3; a gap in CSeq numbers within a
    // dialog is allowed.
    from_peer(in_dialog(method, call_id, ok, ++cseq, kSdpType, peer_offer("RTP/AVP 0 8", "RTP/AVP 8 0")));
    ASSERT_TRUE(answers().empty());
    ASSERT_TRUE(a.call_commands().hangup(call, clock));
    const std::string terminated = only(answers(), "487");
    EXPECT_EQ(field(terminated, "CSeq"), std::to_string(cseq) + " " + std::string(method));
  }
}

// The host answers with a plain sendrecv description, yet the agent rewrites the direction while
// its own hold stands. Otherwise answering a far-end offer would silently resume the call.
TEST_F(InDialog, AnAnswerWhileHeldGoesOutSendonly) {
  confirmed();
  ASSERT_TRUE(a.call_commands().hold(call, clock));
  std::string hold = one_reinvite();
  from_peer(reply(hold, "200 OK", {}, {}, peer_offer("a=sendrecv", "a=recvonly")));
  ASSERT_EQ(a.call_commands().call_hold_state(call), (Hold{true, false}));
  ASSERT_TRUE(reoffer(peer_offer("RTP/AVP 0 8", "RTP/AVP 8 0")).empty());
  ASSERT_TRUE(a.call_commands().accept_session_change(call, shared(kOurSdp), clock));
  EXPECT_EQ(media_direction(only(answers(), "200")), "sendonly");
}

TEST_F(InDialog, AnOfferlessReinviteGetsOurOfferAndTheAckBringsTheAnswer) {
  confirmed();
  // Without a body there is nothing to answer, so the 200 itself carries this end's offer, at
  // version 3.
  std::string offer = only(reoffer({}), "200");
  EXPECT_NE(offer.find("o=- 2 3 IN IP4 127.0.0.1"), std::string::npos) << offer;
  // The answer is awaited: a further offer collides with ours.
  EXPECT_EQ(status_line(only(reoffer(peer_offer()), "491")), "SIP/2.0 491 Request Pending");
  // The ACK uses CSeq 2, that of the offerless re-INVITE, although the refused offer in between
  // took 3. Its body is the answer that completes the exchange, and its sendonly puts the call on
  // hold from the far side.
  from_peer(in_dialog("ACK", "reneg", offer, 2, kSdpType, peer_offer("a=sendrecv", "a=sendonly")));
  std::vector<event::SessionChanged> changed = all_of<event::SessionChanged>(seen);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_TRUE(changed[0].hold.remote);
}

// The events hand on the descriptions the agent read: the same values the
// bodies and texts they carry read as, so nothing above reads them again.
TEST_F(InDialog, TheCallEventsCarryTheDescriptionsTheAgentRead) {
  const auto read = [](std::string_view text) { return *core::sdp::SessionDescription::parse(text, {}); };
  std::optional<CallHandle> made = invite("carried", kSdpType, kPeerSdp);
  ASSERT_TRUE(made);
  call = *made;
  std::vector<event::IncomingCall> incoming = all_of<event::IncomingCall>(seen);
  ASSERT_EQ(incoming.size(), 1u);
  ASSERT_TRUE(incoming[0].offer);
  // Compared as parsed values and not as text, so the check does not depend on how a description
  // is written out.
  EXPECT_EQ(*incoming[0].offer, read(kPeerSdp));

  ASSERT_TRUE(a.call_commands().answer(call, shared(kOurSdp), clock));
  ok = only(sent(), "200");
  from_peer(in_dialog("ACK", "carried", ok, 1));
  const std::string changed_offer = peer_offer("RTP/AVP 0 8", "RTP/AVP 8 0");
  // Drops the events of the call setup, so the single Reoffer counted below stems from this
  // request.
  seen.clear();
  from_peer(in_dialog("INVITE", "carried", ok, ++cseq, kSdpType, changed_offer));
  std::vector<event::Reoffer> reoffers = all_of<event::Reoffer>(seen);
  ASSERT_EQ(reoffers.size(), 1u);
  ASSERT_TRUE(reoffers[0].offer);
  EXPECT_EQ(*reoffers[0].offer, read(changed_offer));

  ASSERT_TRUE(a.call_commands().accept_session_change(call, shared(edited(kOurSdp, "o=- 2 2", "o=- 2 3")), clock));
  std::vector<event::SessionChanged> changed = all_of<event::SessionChanged>(events());
  ASSERT_EQ(changed.size(), 1u);
  // All four must be present before the lines below dereference them.
  ASSERT_TRUE(changed[0].local && changed[0].local_sdp && changed[0].remote && changed[0].remote_sdp);
  EXPECT_EQ(*changed[0].local_sdp, read(as_text(ByteSpan(**changed[0].local))));
  EXPECT_EQ(*changed[0].remote_sdp, read(as_text(ByteSpan(**changed[0].remote))));
  EXPECT_EQ(*changed[0].remote_sdp, read(changed_offer));
}

// --- Guards ---------------------------------------------------------------------

TEST_F(InDialog, AReofferWhileOursRunsIsRefused491) {
  confirmed();
  // The hold's re-INVITE is left without a response, so an offer of this end is outstanding when
  // the far end's arrives.
  ASSERT_TRUE(a.call_commands().hold(call, clock));
  (void)one_reinvite();
  std::string glare = only(reoffer(peer_offer()), "491");
  EXPECT_FALSE(field(glare, "Allow"));
}

// The two refusals differ by who made the open offer: 491 when this end did, 500 with Retry-After
// when the far end did and the host has not answered yet.
TEST_F(InDialog, AReofferWhileOneIsHeldIsRefused500WithRetryAfterNever491) {
  confirmed();
  ASSERT_TRUE(reoffer(peer_offer("RTP/AVP 0 8", "RTP/AVP 8 0")).empty());
  // Each round is a new re-INVITE with its own CSeq while the first offer stays held. Several
  // rounds are checked because the wait may differ from one to the next; 0 and 10 s are both
  // allowed.
  for (int i = 0; i < 8; ++i) {
    std::string busy = only(reoffer(peer_offer()), "500");
    std::optional<std::string> after = field(busy, "Retry-After");
    ASSERT_TRUE(after);
    EXPECT_LE(std::stoi(*after), 10);
    EXPECT_GE(std::stoi(*after), 0);
  }
}

// The offer is turned down before the host hears of it, so no Reoffer is raised and the host has
// nothing to answer.
TEST_F(InDialog, AnUnreadableOfferIsRefused488WithTheWarningAndNoAllow) {
  confirmed();
  std::string refused = only(reoffer("v=0\r\nthis is not SDP\r\n"), "488");
  EXPECT_EQ(field(refused, "Warning"), kWarning);
  EXPECT_FALSE(field(refused, "Allow"));
  EXPECT_TRUE(all_of<event::Reoffer>(seen).empty());
}

// An UPDATE without a body carries no offer and so cannot collide with the running re-INVITE; it
// only refreshes the dialog.
TEST_F(InDialog, AnOfferlessUpdateIsAnswered200EvenWhileOurReinviteRuns) {
  confirmed();
  ASSERT_TRUE(a.call_commands().hold(call, clock));
  (void)one_reinvite();
  std::string ok200 = only(reoffer({}, "UPDATE"), "200");
  EXPECT_EQ(field(ok200, "Allow"), kAllowLine);
  EXPECT_TRUE(field(ok200, "Contact"));
}

// --- Hold and resume ------------------------------------------------------------

TEST_F(InDialog, HoldSendsSendonlyAtTheNextVersionAndIts2xxHoldsHere) {
  confirmed();
  ASSERT_TRUE(a.call_commands().hold(call, clock));
  std::string hold = one_reinvite();
  EXPECT_EQ(media_direction(hold), "sendonly");
  EXPECT_NE(hold.find("o=- 2 3 IN IP4 127.0.0.1"), std::string::npos) << hold;
  EXPECT_EQ(field(hold, "Allow"), kAllowLine);
  EXPECT_EQ(a.call_commands().call_hold_state(call), (Hold{false, false}));  // not before its 2xx

  // The far end answers sendonly with recvonly. Only this 2xx makes the local hold true, since the
  // session stays unchanged if the re-INVITE is refused.
  from_peer(reply(hold, "200 OK", {}, {}, peer_offer("a=sendrecv", "a=recvonly")));
  // Each 2xx to an INVITE needs an ACK of its own, or the far end would keep repeating it.
  EXPECT_EQ(sent_requests("ACK ").size(), 1u);
  std::vector<event::SessionChanged> changed = all_of<event::SessionChanged>(seen);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].hold, (Hold{true, false}));

  ASSERT_TRUE(a.call_commands().resume(call, clock));
  std::string resume = one_reinvite();
  EXPECT_EQ(media_direction(resume), "sendrecv");
  // Version 2 was the answer, 3 the hold, and 4 is the resume.
  EXPECT_NE(resume.find("o=- 2 4 IN IP4 127.0.0.1"), std::string::npos) << resume;
}

TEST_F(InDialog, ResumeBeforeTheHolds2xxGoesOutAfterItAndHoldTwiceSendsOnce) {
  confirmed();
  ASSERT_TRUE(a.call_commands().hold(call, clock));
  std::string hold = one_reinvite();
  // The second hold succeeds without sending, as the running re-INVITE already asks for it. The
  // resume that follows is remembered too, since a second offer may not go out while the first is
  // open.
  ASSERT_TRUE(a.call_commands().hold(call, clock));
  ASSERT_TRUE(a.call_commands().resume(call, clock));
  EXPECT_TRUE(sent_requests("INVITE ").empty());
  // The 2xx closes the hold's exchange and so releases the waiting resume, which goes out without
  // another command from the host.
  from_peer(reply(hold, "200 OK", {}, {}, peer_offer()));
  std::string resume = one_reinvite();
  EXPECT_EQ(media_direction(resume), "sendrecv");
}

TEST_F(InDialog, ResumeWhileTheFarEndsOfferIsHeldGoesOutOnceItIsAnswered) {
  confirmed();
  ASSERT_TRUE(a.call_commands().hold(call, clock));
  // The hold has to be complete first; otherwise the far end's offer below would be refused with
  // 491 instead of being held.
  from_peer(reply(one_reinvite(), "200 OK", {}, {}, peer_offer()));
  ASSERT_TRUE(reoffer(peer_offer("RTP/AVP 0 8", "RTP/AVP 8 0")).empty());
  ASSERT_TRUE(a.call_commands().resume(call, clock));
  // The far end's offer is still open, so a re-INVITE now would collide with it. The resume
  // succeeds but waits for the host's answer.
  EXPECT_TRUE(sent_requests("INVITE ").empty());
  ASSERT_TRUE(a.call_commands().accept_session_change(call, shared(kOurSdp), clock));
  EXPECT_EQ(media_direction(one_reinvite()), "sendrecv");
}

TEST_F(InDialog, HoldOfAnUnknownCallOrOneWithoutADescriptionFails) {
  auto unknown = a.call_commands().hold(77, clock);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(to_string(unknown.error()), "no such call");
  // Invited without SDP and not yet answered, so neither side has described anything and there is
  // no description to turn into a hold.
  std::optional<CallHandle> ringing = invite("bare");
  ASSERT_TRUE(ringing);
  auto bare = a.call_commands().hold(*ringing, clock);
  ASSERT_FALSE(bare);
  EXPECT_EQ(to_string(bare.error()), "nothing has been described yet");
}

// --- Glare ----------------------------------------------------------------------

TEST_F(InDialog, A491WaitsUpToTwoSecondsOnAReceivedCallAndIsResentOnce) {
  confirmed();
  ASSERT_TRUE(a.call_commands().hold(call, clock));
  from_peer(reply(one_reinvite(), "491 Request Pending"));
  std::vector<event::SessionChangeFailed> failed = all_of<event::SessionChangeFailed>(seen);
  ASSERT_EQ(failed.size(), 1u);
  ASSERT_EQ(failed[0].status, core::StatusCode(491));
  ASSERT_TRUE(failed[0].retry_in);
  const Duration wait = *failed[0].retry_in;
  // A received call waits at most 2 s and a placed call at least 2.1 s. The ranges do not overlap,
  // so two ends that collided do not retry at the same moment.
  EXPECT_LE(wait, Duration::from_millis(2000));
  // The wait comes in steps of 10 ms, which is 10,000,000 ns.
  EXPECT_EQ(wait.as_nanos() % 10'000'000, 0u);

  seen.clear();
  tick_at(wait);
  std::string again = one_reinvite();
  EXPECT_EQ(media_direction(again), "sendonly");
  from_peer(reply(again, "491 Request Pending"));
  failed = all_of<event::SessionChangeFailed>(seen);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].status, core::StatusCode(491));
  // The second 491 comes without a retry time: the change is given up, and the host has to ask
  // again if it still wants the hold.
  EXPECT_FALSE(failed[0].retry_in);
}

// The waiting hold must not be resent as it was first written, since the session moved on in the
// meantime. The versions show it: 2 was the first answer, 3 the refused hold, 4 the answer to the
// new address, and the rebuilt hold carries 5.
TEST_F(InDialog, AFarEndOfferAnsweredWhileOurHoldWaitsRebuildsTheHoldFromIt) {
  confirmed();
  ASSERT_TRUE(a.call_commands().hold(call, clock));
  from_peer(reply(one_reinvite(), "491 Request Pending"));
  const Duration wait = *all_of<event::SessionChangeFailed>(seen).at(0).retry_in;
  // No transaction of ours runs while we wait: the far end's offer is taken.
  only(reoffer(peer_offer("c=IN IP4 127.0.0.9", "c=IN IP4 127.0.0.19")), "200");
  tick_at(wait);
  std::string rebuilt = one_reinvite();
  EXPECT_EQ(media_direction(rebuilt), "sendonly");
  EXPECT_NE(rebuilt.find("o=- 2 5 IN IP4 127.0.0.1"), std::string::npos) << rebuilt;
}

// Adds nothing to PlacedCall; it gives the tests for calls this end placed a suite name of their
// own.
struct PlacedGlare : PlacedCall {};

TEST_F(PlacedGlare, A491WaitsFrom2100To4000MsOnAPlacedCall) {
  place();
  datagram(reply(invite, "200 OK", "b1", {}, kFarSdp));
  (void)sent();
  (void)events();
  // The call's setup messages and events were drained just before, so the request and the failure
  // found below belong to the hold.
  ASSERT_TRUE(a.call_commands().hold(call, kStart));
  std::string hold = next_request("INVITE ");
  ASSERT_FALSE(hold.empty());
  datagram(reply(hold, "491 Request Pending"));
  std::vector<event::SessionChangeFailed> failed = all_of<event::SessionChangeFailed>(events());
  ASSERT_EQ(failed.size(), 1u);
  ASSERT_TRUE(failed[0].retry_in);
  EXPECT_GE(*failed[0].retry_in, Duration::from_millis(2100));
  EXPECT_LE(*failed[0].retry_in, Duration::from_millis(4000));
  EXPECT_EQ(failed[0].retry_in->as_nanos() % 10'000'000, 0u);
}

// --- Session timers -------------------------------------------------------------

TEST_F(InDialog, ThisEndRefreshesAtHalfTheAnsweredInterval) {
  confirmed("reneg", "Supported: timer\r\nSession-Expires: 1800\r\n");
  tick_at(Duration::from_secs(299));
  // The agent answered with an interval of 600 s, not the 1800 s asked for, so half of it is 300 s
  // and nothing may go out at 299.
  EXPECT_TRUE(sent_requests("INVITE ").empty());
  tick_at(Duration::from_secs(300));
  std::string refresh = one_reinvite();
  EXPECT_EQ(field(refresh, "Session-Expires"), "600;refresher=uas");
  EXPECT_EQ(field(refresh, "Supported"), "timer, replaces");
  // The version stays at 2: a refresh repeats the current description, and a higher number would
  // announce a change that did not happen.
  EXPECT_NE(refresh.find("o=- 2 2 IN IP4 127.0.0.1"), std::string::npos);
  // Its 2xx changes nothing and raises nothing.
  from_peer(reply(refresh, "200 OK", {}, {}, kPeerSdp));
  EXPECT_TRUE(all_of<event::SessionChanged>(seen).empty());
  // The 2xx arrives at 300 s and starts a new interval, so the next refresh is due 300 s later, at
  // 600.
  EXPECT_EQ(AgentInternals::calls(a).tables().session_timers.at(call), kStart + Duration::from_secs(600));
}

// Here the far end has to refresh and never does. The call is ended 32 s before the 600 s interval
// runs out, at 568 s, with a BYE to the far end and Expired as the reason for the host.
TEST_F(InDialog, TheCallerRefreshingEndsTheCall568sAfterTheAnswer) {
  confirmed("reneg", "Supported: timer\r\nSession-Expires: 1800;refresher=uac\r\n");
  tick_at(Duration::from_secs(567));
  EXPECT_TRUE(all_of<event::CallEnded>(seen).empty());
  tick_at(Duration::from_secs(568));
  std::vector<event::CallEnded> ended = all_of<event::CallEnded>(seen);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, CallEndReason::Expired);
  EXPECT_EQ(sent_requests("BYE ").size(), 1u);
}

TEST_F(InDialog, ARefreshDueDuringAnExchangeWaitsAQuarterInterval) {
  // Has to be set before confirmed(), because the interval is settled in the 200 that answers the
  // call.
  a.accounts().at(account).session_interval = Duration::from_secs(1800);
  confirmed("reneg", "Supported: timer\r\n");
  clock = kStart + Duration::from_secs(899);
  // Started one second before the refresh is due at 900 s, half of 1800, so the hold is still
  // unanswered at that moment.
  ASSERT_TRUE(a.call_commands().hold(call, clock));
  const std::string hold = one_reinvite();
  tick_at(Duration::from_secs(900));
  // Only the hold's own retransmission goes out.
  for (const std::string& m : sent_requests("INVITE ")) EXPECT_EQ(field(m, "CSeq"), field(hold, "CSeq"));
  // A quarter of 1800 s is 450 s, so the refresh moves from 900 to 1350 s.
  EXPECT_EQ(AgentInternals::calls(a).tables().session_timers.at(call), kStart + Duration::from_secs(1350));
}

TEST_F(InDialog, AReceivedRefreshSetsItsIntervalNotBelow90s) {
  confirmed("reneg", "Supported: timer\r\n");
  std::string answer = only(reoffer(peer_offer("a=sendrecv", "a=sendonly"), "INVITE", "Session-Expires: 60\r\n"), "200");
  // The far end asks for 60 s and the answer raises it to 90. This end sends the answer, so "uas"
  // makes it the one that refreshes.
  EXPECT_EQ(field(answer, "Session-Expires"), "90;refresher=uas");
  EXPECT_EQ(AgentInternals::calls(a).tables().calls.at(call).refresh.session_timer->interval, Duration::from_secs(90));
  // Half of 90 s, counted from kStart because the clock has not moved.
  EXPECT_EQ(AgentInternals::calls(a).tables().session_timers.at(call), kStart + Duration::from_secs(45));
}

// With a short interval the margin before expiry is a third of it and not 32 s: a third of 90 is
// 30, which ends the call at 60 s. At 59 s it must still stand.
TEST_F(PlacedGlare, A2xxWhereTheFarEndRefreshesEvery90sEndsTheCallAt60s) {
  place();
  datagram(reply(invite, "200 OK", "b1", "Session-Expires: 90;refresher=uas\r\n", kFarSdp));
  (void)sent();
  (void)events();
  a.handle_timeout(kStart + Duration::from_secs(59));
  EXPECT_TRUE(all_of<event::CallEnded>(events()).empty());
  a.handle_timeout(kStart + Duration::from_secs(60));
  std::vector<event::CallEnded> ended = all_of<event::CallEnded>(events());
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, CallEndReason::Expired);
}

}  // namespace
}  // namespace tovrek::ua::testing
