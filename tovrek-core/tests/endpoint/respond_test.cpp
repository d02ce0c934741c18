/*
 * Exercises the answering side of the endpoint: server transactions are created directly through
 * the internal access helper, then answered through the public calls. The checks cover the exact
 * text sent, the transaction state, the dialogs created or ended, the queued events and the
 * recorded decisions. Time is an argument to the calls, so timers fire only when a test passes a
 * later time. Messages and events pile up until drained, which is why many tests drain before the
 * step they want to observe. The Server helper must receive an INVITE before its handle is used.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../headers/message_fixture.hpp"
#include "inbound_fixture.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-core/tests/endpoint/endpoint_access.hpp"

namespace tovrek::core {
namespace {

using namespace testing;

Hop respond_udp_hop() { return Hop{sa("192.0.2.9:5080"), sa("192.0.2.1:5060"), 1, Transport::Udp}; }
// Over this stream hop a final answer to a non-INVITE request ends the transaction at once,
// whereas over the UDP hop it stays in Completed.
Hop respond_tcp_hop() { return Hop{sa("192.0.2.9:5080"), std::nullopt, 2, Transport::Tcp}; }

// The extra argument is one whole header line, which lets a test add Require or Supported. The
// Contact address equals the remote address of the UDP hop, and the two Record-Route lines become
// the dialog's route set in the order written here.
RawMessage respond_invite(std::string_view extra = "Supported: timer") {
  return message("INVITE sip:bob@192.0.2.1 SIP/2.0",
                 {"Via: SIP/2.0/UDP 192.0.2.9:5080;branch=z9hG4bKin1;rport=5080", "Max-Forwards: 70",
                  "Record-Route: <sip:p1.example;lr>", "Record-Route: <sip:p2.example;lr>",
                  "From: \"Alice\" <sip:alice@a.example>;tag=at1", "To: <sip:bob@b.example>", "Call-ID: cid-1",
                  "CSeq: 12 INVITE", "Contact: <sip:alice@192.0.2.9:5080>", extra, "Content-Length: 0"});
}

// The method is written into both the start line and CSeq. A test that creates several requests on
// one endpoint passes a different branch for each, because the branch is part of what identifies a
// transaction.
RawMessage received_request(std::string_view method, std::string_view to = "To: <sip:bob@b.example>",
                            std::string_view branch = "z9hG4bKnon1") {
  std::string start = std::string(method) + " sip:bob@192.0.2.1 SIP/2.0";
  std::string via = "Via: SIP/2.0/UDP 192.0.2.9:5080;branch=" + std::string(branch);
  std::string cseq = "CSeq: 3 " + std::string(method);
  return message(start, {via, "From: <sip:alice@a.example>;tag=at1", to, "Call-ID: cid-2", cseq,
                         "Contact: <sip:alice@192.0.2.9:5080>", "Content-Length: 0"});
}

struct Server {
  Endpoint ep = make_endpoint();
  InviteServerHandle invite;

  // Stands in for the normal receiving path: it creates the transaction, stores a local tag and
  // marks the INVITE as unanswered. The final drain removes the automatic 100 Trying, so later
  // drains show just what the test itself sent.
  void receive(RawMessage request = respond_invite(), Hop hop = respond_udp_hop()) {
    auto h = inside(ep).invite_server_new(request, hop, at_ms(0));
    // A failed ASSERT leaves only this function; the calling test carries on with a handle that
    // was not set.
    ASSERT_TRUE(h) << to_string(h.error());
    invite = *h;
    // A fixed tag makes the To field predictable; without a stored one the endpoint draws a random
    // tag when it answers.
    inside(ep).set_local_tag(invite, "bt1");
    inside(ep).unanswered_invites().insert(invite);
    drain(ep);
  }
};

// Picks the events of one type, in order. The result points into the vector passed in, so that
// vector must be a named variable that outlives the result; a temporary would leave the pointers
// dangling.
template <class T>
std::vector<const T*> respond_events_of(const std::vector<EndpointEvent>& events) {
  std::vector<const T*> out;
  for (const auto& e : events)
    if (const T* t = e.get<T>()) out.push_back(t);
  return out;
}

// Counts the decisions with this reason under one Call-ID. A Call-ID without a record counts as 0,
// so a failed lookup looks the same as a record without such a decision.
size_t count_reason(const Endpoint& ep, std::string_view call_id, DecisionReason reason) {
  const DiagnosticRecord* rec = ep.decisions().find(call_id);
  if (!rec) return 0;
  size_t n = 0;
  for (const Decision& d : rec->decisions()) n += d.reason == reason;
  return n;
}

TEST(Respond, ErrorTexts) {
  using K = RespondError::Kind;
  EXPECT_EQ(to_string(RespondError::of(K::NoSuchTransaction)), "no such transaction");
  // The build error's own text is appended after a fixed prefix, so the expected string is made
  // from that error and does not repeat its wording.
  EXPECT_EQ(to_string(RespondError::build_failed(BuildError::illegal_value("a header field name is a token"))),
            "cannot build the response: " + to_string(BuildError::illegal_value("a header field name is a token")));
  EXPECT_EQ(to_string(RespondError::of(K::TooLate)), "the transaction has already answered");
  EXPECT_EQ(to_string(RespondError::of(K::MustBeReliable)), "this INVITE requires 100rel");
  EXPECT_EQ(to_string(RespondError::of(K::NotProvisional)), "only 101 to 199 may be sent reliably");
  EXPECT_EQ(to_string(RespondError::of(K::NotOffered)), "the far end did not offer 100rel");
  EXPECT_EQ(to_string(RespondError::of(K::StillUnacknowledged)), "the previous reliable response is unacknowledged");
}

TEST(RespondInvite, TryingLeavesAtOnceOnTheRequestsHop) {
  // Server is not used here because its receive would drain the very 100 Trying this test looks
  // at.
  Endpoint ep = make_endpoint();
  auto h = inside(ep).invite_server_new(respond_invite(), respond_udp_hop(), at_ms(0));
  ASSERT_TRUE(h);
  auto out = drain(ep);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].hop(), respond_udp_hop());
  // The 100 copies Via, From, To, Call-ID and CSeq, but not Record-Route, and its To has no tag.
  EXPECT_EQ(text(out[0]),
            "SIP/2.0 100 Trying\r\n"
            "Via: SIP/2.0/UDP 192.0.2.9:5080;branch=z9hG4bKin1;rport=5080\r\n"
            "From: \"Alice\" <sip:alice@a.example>;tag=at1\r\n"
            "To: <sip:bob@b.example>\r\n"
            "Call-ID: cid-1\r\n"
            "CSeq: 12 INVITE\r\n"
            "Content-Length: 0\r\n"
            "\r\n");
  EXPECT_EQ(count_reason(ep, "cid-1", DecisionReason::ResponseSent), 1u);
  EXPECT_EQ(inside(ep).invite_server_state(h->slot()), InviteServer::State::Proceeding);
  // Creating the transaction also enters the INVITE in the index of merged requests.
  EXPECT_EQ(inside(ep).merged_index().size(), 1u);
  // A retransmitted INVITE gets it again, counted as a retransmission.
  inside(ep).server_retransmission(*h);
  out = drain(ep);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(text(out[0]).substr(0, 20), "SIP/2.0 100 Trying\r\n");
  EXPECT_EQ(ep.counters().responses_retransmitted, 1u);
  EXPECT_EQ(count_reason(ep, "cid-1", DecisionReason::ResponseRetransmitted), 1u);
}

TEST(RespondInvite, UnkeyableInviteCreatesNothing) {
  Endpoint ep = make_endpoint();
  // With no Via there is no branch to key a transaction by. Both kinds of creation must then fail
  // without sending anything or leaving a live slot behind.
  RawMessage bad = message("INVITE sip:bob@192.0.2.1 SIP/2.0",
                           {"From: <sip:alice@a.example>;tag=at1", "To: <sip:bob@b.example>", "Call-ID: cid-1",
                            "CSeq: 12 INVITE"});
  EXPECT_FALSE(inside(ep).invite_server_new(bad, respond_udp_hop(), at_ms(0)));
  EXPECT_FALSE(inside(ep).non_invite_server_new(bad, respond_udp_hop(), at_ms(0)));
  EXPECT_TRUE(drain(ep).empty());
  EXPECT_EQ(inside(ep).invite_servers().live(), 0u);
  EXPECT_EQ(inside(ep).non_invite_servers().live(), 0u);
}

TEST(RespondInvite, HundredCarriesNoTagAndMakesNoDialog) {
  Server s;
  s.receive();
  auto r = s.ep.respond_invite(s.invite, ResponseTemplate(StatusCode(100)), at_ms(10));
  ASSERT_TRUE(r);
  // The result has two layers: the outer one says whether the response was sent, the inner one
  // holds the dialog if there is one. A 100 succeeds with an empty inner value.
  EXPECT_FALSE(*r);
  auto out = drain(s.ep);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(text(out[0]).find("\r\nTo: <sip:bob@b.example>\r\n"), std::string::npos);
  EXPECT_EQ(inside(s.ep).dialogs().live(), 0u);
  // A 100 does not count as an answer, so the INVITE stays in the unanswered set.
  EXPECT_EQ(inside(s.ep).unanswered_invites().count(s.invite), 1u);
}

TEST(RespondInvite, RingingWritesTheResponseAndAnEarlyDialog) {
  Server s;
  s.receive();
  ResponseTemplate ringing(StatusCode(180));
  // Contact and Allow from the template come after the fields copied from the request and before
  // Content-Length, as the expected text shows.
  ringing.contact("<sip:bob@192.0.2.1:5060>").header(KnownName::Allow, "INVITE, ACK, BYE");
  auto r = s.ep.respond_invite(s.invite, ringing, at_ms(10));
  ASSERT_TRUE(r) << to_string(r.error());
  auto out = drain(s.ep);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].hop(), respond_udp_hop());
  EXPECT_EQ(text(out[0]),
            "SIP/2.0 180 Ringing\r\n"
            "Via: SIP/2.0/UDP 192.0.2.9:5080;branch=z9hG4bKin1;rport=5080\r\n"
            "Record-Route: <sip:p1.example;lr>\r\n"
            "Record-Route: <sip:p2.example;lr>\r\n"
            "From: \"Alice\" <sip:alice@a.example>;tag=at1\r\n"
            "To: <sip:bob@b.example>;tag=bt1\r\n"
            "Call-ID: cid-1\r\n"
            "CSeq: 12 INVITE\r\n"
            "Contact: <sip:bob@192.0.2.1:5060>\r\n"
            "Allow: INVITE, ACK, BYE\r\n"
            "Content-Length: 0\r\n"
            "\r\n");

  ASSERT_TRUE(*r);
  const Dialog* d = inside(s.ep).dialog(**r);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->state, DialogState::Early);
  EXPECT_EQ(d->id.call_id, "cid-1");
  EXPECT_EQ(d->id.local_tag, "bt1");
  EXPECT_EQ(d->id.remote_tag, "at1");
  // The remote sequence starts at 12, taken from the CSeq of the INVITE. The local one stays empty
  // because this side has not sent a request in the dialog.
  EXPECT_EQ(d->remote_seq, 12u);
  EXPECT_FALSE(d->local_seq);
  EXPECT_EQ(to_string(d->remote_target), "sip:alice@192.0.2.9:5080");
  // On the answering side the route set keeps the order of the Record-Route lines, so p1.example
  // comes first.
  ASSERT_EQ(d->route_set.size(), 2u);
  EXPECT_EQ(to_string(d->route_set[0]), "sip:p1.example;lr");
  // The new dialog's next hop is the hop the INVITE came in on, even though a request to resolve
  // p1.example is queued as well.
  EXPECT_EQ(inside(s.ep).dialogs().entry(**r)->next_hop, respond_udp_hop());
  EXPECT_EQ(count_reason(s.ep, "cid-1", DecisionReason::DialogCreated), 1u);
  // Its next hop is the first Record-Route, which the host must resolve.
  auto created_events = drain_events(s.ep);
  auto resolve = respond_events_of<endpoint_event::ResolveNeeded>(created_events);
  ASSERT_EQ(resolve.size(), 1u);
  EXPECT_EQ(resolve[0]->dialog, **r);
  EXPECT_EQ(to_string(resolve[0]->host), "p1.example");
  // Answered with a dialog: no longer an unanswered INVITE.
  EXPECT_EQ(inside(s.ep).unanswered_invites().count(s.invite), 0u);
  // The link from the INVITE to its dialog lasts while the dialog is early; the 200 below clears
  // it.
  EXPECT_EQ(inside(s.ep).dialog_of_invite(s.invite), *r);

  // The 200 confirms the same dialog and writes the ACK expectation.
  auto ok = s.ep.respond_invite(s.invite, ResponseTemplate(StatusCode(200)).contact("<sip:bob@192.0.2.1:5060>"),
                                at_ms(20));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, *r);
  EXPECT_EQ(inside(s.ep).dialog(**r)->state, DialogState::Confirmed);
  EXPECT_EQ(inside(s.ep).dialogs().live(), 1u);
  // The expectation ties the ACK to CSeq 12 and to this transaction. Its last ACK number is empty
  // because no ACK has come yet.
  const AckExpectation& ack = inside(s.ep).dialogs().entry(**r)->ack_expected;
  EXPECT_EQ(ack.invite_cseq, 12u);
  EXPECT_EQ(ack.invite, s.invite);
  EXPECT_FALSE(ack.last_ack_cseq);
  EXPECT_EQ(inside(s.ep).invite_server_state(s.invite.slot()), InviteServer::State::Accepted);
  EXPECT_FALSE(inside(s.ep).dialog_of_invite(s.invite));  // no longer early
}

TEST(RespondInvite, RequireHundredRelInAnyCaseRefusesUnreliableProvisionals) {
  // Option tags compare without regard to case, and 100rel counts anywhere in the list, so the
  // second value, with timer in front, must be refused too.
  for (std::string_view require : {"Require: 100rel", "Require: timer, 100REL", "Require: 100Rel"}) {
    SCOPED_TRACE(require);
    Server s;
    s.receive(respond_invite(require));
    auto r = s.ep.respond_invite(s.invite, ResponseTemplate(StatusCode(180)), at_ms(10));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), RespondError::of(RespondError::Kind::MustBeReliable));
    // The refusal comes before any effect: nothing is sent and no dialog is made, so the INVITE
    // can still be answered another way.
    EXPECT_TRUE(drain(s.ep).empty());
    EXPECT_EQ(inside(s.ep).dialogs().live(), 0u);
    // A 100 and a final response are not provisional in that sense.
    EXPECT_TRUE(s.ep.respond_invite(s.invite, ResponseTemplate(StatusCode(100)), at_ms(10)));
  }
  // Supported merely offers reliable responses, so a plain 180 is allowed here, unlike with
  // Require.
  Server s;
  s.receive(respond_invite("Supported: 100rel"));
  EXPECT_TRUE(s.ep.respond_invite(s.invite, ResponseTemplate(StatusCode(180)), at_ms(10)));
  EXPECT_EQ(drain(s.ep).size(), 1u);
}

TEST(RespondInvite, TemplateTagsMakeSeparateEarlyDialogs) {
  Server s;
  s.receive();
  // A tag in the template takes precedence over the stored bt1 and replaces it. Since the tag is
  // part of the dialog's identity, e1 and e2 give two early dialogs for one INVITE.
  auto first = s.ep.respond_invite(s.invite, ResponseTemplate(StatusCode(180)).local_tag("e1"), at_ms(10));
  auto second = s.ep.respond_invite(s.invite, ResponseTemplate(StatusCode(183)).local_tag("e2"), at_ms(20));
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_NE(**first, **second);
  auto out = drain(s.ep);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NE(text(out[0]).find("To: <sip:bob@b.example>;tag=e1\r\n"), std::string::npos);
  EXPECT_NE(text(out[1]).find("To: <sip:bob@b.example>;tag=e2\r\n"), std::string::npos);
  EXPECT_EQ(inside(s.ep).local_tag(s.invite), "e2");

  // With no tag in the template the 200 uses the one stored last, e2, so it confirms the second
  // dialog and leaves the first early.
  auto ok = s.ep.respond_invite(s.invite, ResponseTemplate(StatusCode(200)), at_ms(30));
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(**ok, **second);
  EXPECT_EQ(inside(s.ep).dialog(**second)->state, DialogState::Confirmed);
  EXPECT_EQ(inside(s.ep).dialog(**first)->state, DialogState::Early);
  EXPECT_NE(text(drain(s.ep).at(0)).find(";tag=e2\r\n"), std::string::npos);
}

TEST(RespondInvite, RejectionFinishesTheEarlyDialog) {
  Server s;
  s.receive();
  auto early = s.ep.respond_invite(s.invite, ResponseTemplate(StatusCode(180)), at_ms(10));
  ASSERT_TRUE(early && *early);
  // Clears the events from creating the dialog, so the next drain holds just what the rejection
  // caused.
  drain_events(s.ep);
  auto busy = s.ep.respond_invite(s.invite, ResponseTemplate(StatusCode(486)), at_ms(20));
  ASSERT_TRUE(busy);
  // The 486 is sent, but it carries no dialog: the early one is removed and reported as ended with
  // the reason Refused.
  EXPECT_FALSE(*busy);
  EXPECT_EQ(inside(s.ep).dialog(**early), nullptr);
  auto events = drain_events(s.ep);
  auto ended = respond_events_of<endpoint_event::DialogTerminated>(events);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]->dialog, **early);
  EXPECT_EQ(ended[0]->reason, DialogEnd::Refused);
  EXPECT_EQ(inside(s.ep).invite_server_state(s.invite.slot()), InviteServer::State::Completed);
  EXPECT_EQ(inside(s.ep).unanswered_invites().count(s.invite), 0u);
}

TEST(RespondInvite, RejectionAfterAnUnacknowledgedReliableProvisionalKeepsTheDialogUntilTheEnd) {
  Server s;
  s.receive();
  auto early = s.ep.respond_invite(s.invite, ResponseTemplate(StatusCode(183)), at_ms(10));
  ASSERT_TRUE(early && *early);
  // A reliable 183 of the INVITE still waits for its PRACK.
  ReliableProvisionalRecord record;
  // The 183 left at 10 ms and 32 000 ms are allowed for its PRACK, which gives 32 010.
  record.give_up = at_ms(32'010);
  record.invite = s.invite;
  record.dialog = **early;
  // RSeq 1, CSeq 12 and the method INVITE are the three values that a PRACK names in its RAck
  // field. The record is put in by hand because the 183 above was sent unreliably.
  record.rseq = 1;
  record.method = "INVITE";
  record.cseq = 12;
  SlotHandle kept = inside(s.ep).reliable_provisionals().insert(record);
  drain_events(s.ep);

  ASSERT_TRUE(s.ep.respond_invite(s.invite, ResponseTemplate(StatusCode(486)), at_ms(20)));
  // Unlike a plain rejection, the 486 leaves the dialog in place and reports no end, because the
  // record still refers to it. Marking the final response as sent is the change made to the record
  // here.
  ASSERT_NE(inside(s.ep).dialog(**early), nullptr);
  auto events = drain_events(s.ep);
  EXPECT_TRUE(respond_events_of<endpoint_event::DialogTerminated>(events).empty());
  // Its retransmission stopped; the record stays.
  ASSERT_NE(inside(s.ep).reliable_provisionals().get(kept), nullptr);
  EXPECT_TRUE(inside(s.ep).reliable_provisionals().get(kept)->final_sent);

  // Timer H (no ACK came) ends the transaction, and the dialog with it.
  s.ep.process_timers(at_ms(32'020));
  EXPECT_EQ(inside(s.ep).dialog(**early), nullptr);
  EXPECT_EQ(inside(s.ep).reliable_provisionals().get(kept), nullptr);
  events = drain_events(s.ep);
  auto ended = respond_events_of<endpoint_event::DialogTerminated>(events);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]->reason, DialogEnd::Refused);
}

TEST(RespondInvite, AfterATwoHundredOnlyFurtherTwoHundredsGoOut) {
  Server s;
  s.receive();
  ASSERT_TRUE(s.ep.respond_invite(s.invite, ResponseTemplate(StatusCode(200)), at_ms(10)));
  auto again = s.ep.respond_invite(s.invite, ResponseTemplate(StatusCode(200)).reason("OK Again"), at_ms(20));
  ASSERT_TRUE(again);
  auto out = drain(s.ep);
  ASSERT_EQ(out.size(), 2u);
  // The first 24 characters take in the line break and the start of Via, which shows that the
  // custom reason is complete.
  EXPECT_EQ(text(out[1]).substr(0, 24), "SIP/2.0 200 OK Again\r\nVi");
  // A 200 has been sent, so neither a rejection nor a provisional response may follow. Both get
  // TooLate rather than NoSuchTransaction, because the transaction is still there to resend its
  // 200.
  for (int status : {486, 180}) {
    auto late = s.ep.respond_invite(s.invite, ResponseTemplate(StatusCode(status)), at_ms(30));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), RespondError::of(RespondError::Kind::TooLate));
  }
  EXPECT_TRUE(drain(s.ep).empty());
  // The stored 200 is the first: Timer G resends it.
  s.ep.process_timers(at_ms(510));
  out = drain(s.ep);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(text(out[0]).substr(0, 16), "SIP/2.0 200 OK\r\n");

  // Once the transaction has ended the handle names nothing.
  s.ep.process_timers(at_ms(40'000));
  auto gone = s.ep.respond_invite(s.invite, ResponseTemplate(StatusCode(200)), at_ms(40'000));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), RespondError::of(RespondError::Kind::NoSuchTransaction));
}

TEST(RespondInvite, ManagedOrIllegalTemplateFieldsFailToBuild) {
  // These fields are written by the endpoint itself or have a name that is not a token. The
  // lower-case content-length is caught as well and reported in its usual spelling.
  struct Case {
    const char* name;
    const char* value;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Via", "SIP/2.0/UDP x", "cannot build the response: Via is written here and is not taken by name"},
      {"content-length", "0", "cannot build the response: Content-Length is written here and is not taken by name"},
      {"Bad Name", "x", "cannot build the response: illegal value: a header field name is a token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s;
    s.receive();
    ResponseTemplate t(StatusCode(180));
    // Pushed straight into the list, so the check under test is the one made when the response is
    // built.
    t.fields.push_back({c.name, c.value});
    auto r = s.ep.respond_invite(s.invite, t, at_ms(10));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RespondError::Kind::Build);
    EXPECT_EQ(to_string(r.error()), c.expected);
    EXPECT_TRUE(drain(s.ep).empty());
    // A failed build leaves the transaction in Proceeding with nothing sent, so a corrected
    // template can still be used to answer.
    EXPECT_EQ(inside(s.ep).invite_server_state(s.invite.slot()), InviteServer::State::Proceeding);
  }
}

TEST(RespondInvite, StaleHandles) {
  Server s;
  s.receive();
  // The index points at a live slot, but the generation is one ahead. The lookup must compare
  // both, or an old handle could reach a transaction that later took over its slot.
  InviteServerHandle stale{s.invite.index, s.invite.generation + 1};
  auto r = s.ep.respond_invite(stale, ResponseTemplate(StatusCode(200)), at_ms(10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), RespondError::of(RespondError::Kind::NoSuchTransaction));
  // The endpoint's clock moves to the time passed in even when the call fails.
  EXPECT_EQ(inside(s.ep).now(), at_ms(10));
  // Slot 7 was not filled in this test, so this covers a handle beyond the live transactions, next
  // to the wrong generation above.
  auto n = s.ep.respond(NonInviteServerHandle{7, 0}, ResponseTemplate(StatusCode(200)), at_ms(10));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), RespondError::of(RespondError::Kind::NoSuchTransaction));
  EXPECT_FALSE(s.ep.join_dialog(NonInviteServerHandle{7, 0}, false, 0));
  EXPECT_FALSE(s.ep.accept_dialog(NonInviteServerHandle{7, 0}));
  EXPECT_TRUE(drain(s.ep).empty());
}

TEST(RespondInvite, TwoHundredWithoutAUsableContactStillGoesOut) {
  Server s;
  // This INVITE has no Contact, so there is no remote target to build a dialog from. The 200 must
  // still go out and take the INVITE off the unanswered list; only the dialog is absent from the
  // result.
  s.receive(message("INVITE sip:bob@192.0.2.1 SIP/2.0",
                    {"Via: SIP/2.0/UDP 192.0.2.9:5080;branch=z9hG4bKin2", "From: <sip:alice@a.example>;tag=at1",
                     "To: <sip:bob@b.example>", "Call-ID: cid-3", "CSeq: 1 INVITE", "Content-Length: 0"}));
  auto r = s.ep.respond_invite(s.invite, ResponseTemplate(StatusCode(200)), at_ms(10));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(drain(s.ep).size(), 1u);
  EXPECT_EQ(inside(s.ep).unanswered_invites().count(s.invite), 0u);
}

TEST(Respond, NonInviteAnswerAndSecondFinal) {
  Endpoint ep = make_endpoint();
  auto h = inside(ep).non_invite_server_new(received_request("OPTIONS"), respond_udp_hop(), at_ms(0));
  ASSERT_TRUE(h);
  // Unlike an INVITE, a non-INVITE request causes no automatic 100, so there is nothing to resend
  // yet.
  EXPECT_TRUE(drain(ep).empty());
  // Before any answer a retransmission is absorbed.
  inside(ep).server_retransmission(*h);
  EXPECT_TRUE(drain(ep).empty());

  inside(ep).set_local_tag(*h, "nt1");
  ResponseTemplate ok(StatusCode(200));
  ok.header(KnownName::Accept, "application/sdp");
  ASSERT_TRUE(ep.respond(*h, ok, at_ms(5)));
  auto out = drain(ep);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].hop(), respond_udp_hop());
  EXPECT_EQ(text(out[0]),
            "SIP/2.0 200 OK\r\n"
            "Via: SIP/2.0/UDP 192.0.2.9:5080;branch=z9hG4bKnon1\r\n"
            "From: <sip:alice@a.example>;tag=at1\r\n"
            "To: <sip:bob@b.example>;tag=nt1\r\n"
            "Call-ID: cid-2\r\n"
            "CSeq: 3 OPTIONS\r\n"
            "Accept: application/sdp\r\n"
            "Content-Length: 0\r\n"
            "\r\n");
  // Over UDP the transaction stays in Completed so that it can repeat its answer, which is why the
  // second final response below gets TooLate.
  EXPECT_EQ(ep.non_invite_server_state(h->slot()), NonInviteServer::State::Completed);

  auto late = ep.respond(*h, ResponseTemplate(StatusCode(500)), at_ms(6));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), RespondError::of(RespondError::Kind::TooLate));
  EXPECT_TRUE(drain(ep).empty());
  // Retransmissions get the 200 again.
  inside(ep).server_retransmission(*h);
  out = drain(ep);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(text(out[0]).substr(0, 16), "SIP/2.0 200 OK\r\n");
}

TEST(Respond, DrawsAndKeepsATagWhenNoneIsStored) {
  Endpoint ep = make_endpoint();
  auto h = inside(ep).non_invite_server_new(received_request("MESSAGE"), respond_udp_hop(), at_ms(0));
  ASSERT_TRUE(h);
  // No tag is stored at this point. The 100 goes out untagged, and the 202 carries a drawn tag of
  // 32 characters that stays with the transaction.
  ASSERT_TRUE(ep.respond(*h, ResponseTemplate(StatusCode(100)), at_ms(1)));
  ASSERT_TRUE(ep.respond(*h, ResponseTemplate(StatusCode(202)), at_ms(2)));
  auto tag = inside(ep).local_tag(*h);
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->size(), 32u);
  auto out = drain(ep);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_NE(text(out[0]).find("\r\nTo: <sip:bob@b.example>\r\n"), std::string::npos);  // a 100 has no tag
  EXPECT_NE(text(out[1]).find("To: <sip:bob@b.example>;tag=" + *tag + "\r\n"), std::string::npos);
}

TEST(Respond, FinalOverAStreamEndsTheTransactionAtOnce) {
  Endpoint ep = make_endpoint();
  auto h = inside(ep).non_invite_server_new(received_request("OPTIONS"), respond_tcp_hop(), at_ms(0));
  ASSERT_TRUE(h);
  // Arms the deadline by hand, so the empty deadline list further down shows that it was removed
  // with the transaction.
  inside(ep).arm_answer_deadline(*h, at_ms(0));
  ASSERT_TRUE(ep.respond(*h, ResponseTemplate(StatusCode(200)), at_ms(5)));
  EXPECT_EQ(drain(ep).at(0).protocol, Transport::Tcp);
  auto events = drain_events(ep);
  auto ended = respond_events_of<endpoint_event::TransactionTerminated>(events);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]->transaction, TransactionId(*h));
  EXPECT_EQ(ended[0]->reason, TransactionEnd::Completed);
  // A stream does not lose messages, so there is no wait for retransmissions. A second answer
  // therefore finds no transaction, where over UDP it would be told TooLate.
  EXPECT_FALSE(inside(ep).transaction_exists(*h));
  // The answer deadline went with it.
  EXPECT_TRUE(inside(ep).deadlines().empty());
  EXPECT_FALSE(ep.next_deadline());
  auto late = ep.respond(*h, ResponseTemplate(StatusCode(200)), at_ms(6));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), RespondError::of(RespondError::Kind::NoSuchTransaction));
}

TEST(Respond, FinalAnswerForgetsThePendingUpdate) {
  Server s;
  s.receive();
  auto dialog = s.ep.respond_invite(s.invite, ResponseTemplate(StatusCode(200)), at_ms(5));
  ASSERT_TRUE(dialog && *dialog);
  auto update = inside(s.ep).non_invite_server_new(received_request("UPDATE", "To: <sip:bob@b.example>;tag=bt1"), respond_udp_hop(),
                                           at_ms(6));
  ASSERT_TRUE(update);
  // The UPDATE has Call-ID cid-2 while the dialog has cid-1, so it is this call that ties the two
  // together.
  inside(s.ep).set_pending_update(**dialog, *update);
  ASSERT_TRUE(s.ep.respond(*update, ResponseTemplate(StatusCode(100)), at_ms(7)));
  // A provisional answer keeps the UPDATE pending; the final one at 8 ms clears it.
  EXPECT_EQ(inside(s.ep).pending_update(**dialog), *update);
  ASSERT_TRUE(s.ep.respond(*update, ResponseTemplate(StatusCode(200)), at_ms(8)));
  EXPECT_FALSE(inside(s.ep).pending_update(**dialog));
}

TEST(UasDialog, AcceptDialogNeedsATaglessTo) {
  Endpoint ep = make_endpoint();
  auto refer = inside(ep).non_invite_server_new(received_request("REFER"), respond_tcp_hop(), at_ms(0));
  ASSERT_TRUE(refer);
  // The REFER has no To tag, so the dialog is made before any answer is sent. A tag is drawn and
  // stored for the transaction, and the dialog starts out as Confirmed.
  auto d = ep.accept_dialog(*refer);
  ASSERT_TRUE(d);
  const Dialog* dialog = inside(ep).dialog(*d);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->state, DialogState::Confirmed);
  EXPECT_EQ(dialog->id.local_tag, *inside(ep).local_tag(*refer));
  EXPECT_EQ(inside(ep).dialogs().entry(*d)->next_hop, respond_tcp_hop());
  // The answer carries the same tag.
  ASSERT_TRUE(ep.respond(*refer, ResponseTemplate(StatusCode(202)), at_ms(1)));
  // If the answer drew a tag of its own, the far end would know the dialog under a different
  // identity.
  EXPECT_NE(text(drain(ep).at(0)).find(";tag=" + dialog->id.local_tag + "\r\n"), std::string::npos);
  // Asking again finds the same dialog.
  auto again_refer = inside(ep).non_invite_server_new(received_request("REFER", "To: <sip:bob@b.example>", "z9hG4bKnon2"),
                                              respond_tcp_hop(), at_ms(2));
  ASSERT_TRUE(again_refer);
  // With the same Call-ID, From tag and local tag, the second REFER names the identity of the
  // existing dialog, so the live count stays at 1.
  inside(ep).set_local_tag(*again_refer, dialog->id.local_tag);
  EXPECT_EQ(ep.accept_dialog(*again_refer), d);
  EXPECT_EQ(inside(ep).dialogs().live(), 1u);

  auto tagged = inside(ep).non_invite_server_new(received_request("REFER", "To: <sip:bob@b.example>;tag=x1", "z9hG4bKnon3"),
                                         respond_tcp_hop(), at_ms(3));
  ASSERT_TRUE(tagged);
  // A To tag means that the request already belongs to a dialog, so no new one is accepted for it.
  EXPECT_FALSE(ep.accept_dialog(*tagged));
}

TEST(UasDialog, JoinDialogTakesTheToTagAndRaisesTheSequence) {
  Endpoint ep = make_endpoint();
  auto untagged = inside(ep).non_invite_server_new(received_request("NOTIFY"), respond_tcp_hop(), at_ms(0));
  ASSERT_TRUE(untagged);
  // The opposite rule to accept_dialog: without a To tag there is no local tag to take, so nothing
  // is created.
  EXPECT_FALSE(ep.join_dialog(*untagged, true, 5));
  EXPECT_EQ(inside(ep).dialogs().live(), 0u);

  auto notify = inside(ep).non_invite_server_new(received_request("NOTIFY", "To: <sip:bob@b.example>;tag=sub1", "z9hG4bKnon4"),
                                         respond_tcp_hop(), at_ms(1));
  ASSERT_TRUE(notify);
  auto d = ep.join_dialog(*notify, true, 5);
  ASSERT_TRUE(d);
  // The To tag of an incoming request names this end of the dialog, so sub1 becomes the local tag
  // instead of a drawn one.
  EXPECT_EQ(inside(ep).dialog(*d)->id.local_tag, "sub1");
  EXPECT_EQ(inside(ep).dialog(*d)->local_seq, 5u);
  // A smaller number never lowers it; no flag leaves it alone.
  EXPECT_EQ(ep.join_dialog(*notify, true, 3), d);
  EXPECT_EQ(inside(ep).dialog(*d)->local_seq, 5u);
  EXPECT_EQ(ep.join_dialog(*notify, false, 9), d);
  EXPECT_EQ(inside(ep).dialog(*d)->local_seq, 5u);
  // The local sequence goes from 5 to 9 only now, when the flag is set and the number is larger.
  // The same 9 without the flag had no effect.
  EXPECT_EQ(ep.join_dialog(*notify, true, 9), d);
  EXPECT_EQ(inside(ep).dialog(*d)->local_seq, 9u);
}

TEST(UasDialog, SecureOnlyOverTlsWithASipsUri) {
  Endpoint ep = make_endpoint();
  RawMessage sips = message("INVITE sips:bob@b.example SIP/2.0",
                            {"Via: SIP/2.0/TLS 192.0.2.9:5081;branch=z9hG4bKs1", "From: <sips:alice@a.example>;tag=a",
                             "To: <sips:bob@b.example>", "Call-ID: cid-9", "CSeq: 1 INVITE",
                             "Contact: <sips:alice@192.0.2.9:5081>", "Content-Length: 0"});
  // The address equals the one in the Contact, so the dialog's requests can go back over this hop.
  Hop tls{sa("192.0.2.9:5081"), std::nullopt, 3, Transport::Tls};
  auto d = inside(ep).uas_dialog(sips, "t1", StatusCode(200), tls);
  ASSERT_TRUE(d);
  EXPECT_TRUE(inside(ep).dialog(*d)->secure);
  // The Contact is where the request came from: nothing to resolve.
  auto events = drain_events(ep);
  EXPECT_TRUE(respond_events_of<endpoint_event::ResolveNeeded>(events).empty());
  // The request is the same, but over plain TCP: a sips URI alone does not make a dialog secure.
  // The different tag keeps this dialog apart from the first.
  auto plain = inside(ep).uas_dialog(sips, "t2", StatusCode(200), respond_tcp_hop());
  ASSERT_TRUE(plain);
  EXPECT_FALSE(inside(ep).dialog(*plain)->secure);
  // A non-creating status makes none.
  EXPECT_FALSE(inside(ep).uas_dialog(sips, "t3", StatusCode(100), tls));
  EXPECT_FALSE(inside(ep).uas_dialog(sips, "t3", StatusCode(486), tls));
}

}  // namespace
}  // namespace tovrek::core
