// Received requests: the order of checks, the answers the endpoint gives by
// itself and the events it raises.
#include <gtest/gtest.h>

#include <string>

#include "inbound_request_fixture.hpp"
#include "tovrek-core/tests/endpoint/endpoint_access.hpp"

namespace tovrek::core {
namespace {

using namespace testing;

// The response head the endpoint writes for a Req with default fields.
std::string head(std::string_view status_line, const Req& r, std::string_view to_tag) {
  std::string m = std::string(status_line) + "\r\n";
  m += "Via: SIP/2.0/UDP 192.0.2.9:5080;branch=" + r.branch + "\r\n";
  m += "From: <sip:b@192.0.2.9>;tag=" + r.from_tag + "\r\n";
  m += "To: <sip:a@192.0.2.1>" + (to_tag.empty() ? std::string() : ";tag=" + std::string(to_tag)) + "\r\n";
  m += "Call-ID: " + r.call_id + "\r\n";
  m += "CSeq: " + r.cseq + " " + (r.cseq_method.empty() ? r.method : r.cseq_method) + "\r\n";
  return m;
}

std::string bare(std::string_view status_line, const Req& r, std::string_view to_tag) {
  return head(status_line, r, to_tag) + "Content-Length: 0\r\n\r\n";
}

TEST(InboundRequest, AckOfOurAnswerStopsThe2xxAndRaisesIncomingAck) {
  Endpoint ep = udp_endpoint();
  Req invite = req("INVITE");
  deliver(ep, invite);
  auto tx = events_of<endpoint_event::IncomingInvite>(drain_events(ep)).at(0).transaction;
  std::string tag = *inside(ep).local_tag(tx);
  auto dialog = ep.respond_invite(tx, ResponseTemplate(StatusCode(200)).contact("<sip:a@192.0.2.1>"), at_ms(1));
  ASSERT_TRUE(dialog && *dialog);
  drain(ep);
  drain_events(ep);
  // The ACK of a 2xx is a transaction of its own: another branch.
  Req ack = invite;
  ack.method = "ACK";
  ack.branch = "z9hG4bKack";
  ack.to_tag = tag;
  deliver(ep, ack, at_ms(2));
  auto acks = events_of<endpoint_event::IncomingAck>(drain_events(ep));
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].dialog, **dialog);
  // The 200 is no longer resent; the transaction waits for Timer L.
  ep.process_timers(at_ms(1000));
  EXPECT_TRUE(drain(ep).empty());
  EXPECT_EQ(inside(ep).invite_server_state(tx.slot()), InviteServer::State::Accepted);
  deliver(ep, ack, at_ms(1001));
  EXPECT_TRUE(drain_events(ep).empty());
}

TEST(InboundRequest, MalformedCseqGetsAStatelessBadCseqWithATag) {
  Endpoint ep = udp_endpoint();
  Req r = req("OPTIONS");
  r.cseq = "x";
  deliver(ep, r);
  auto sent = sent_texts(ep);
  ASSERT_EQ(sent.size(), 1u);
  std::string tag = to_tag_of(sent[0]);
  EXPECT_TRUE(is_token(tag)) << tag;
  EXPECT_EQ(sent[0], bare("SIP/2.0 400 Bad CSeq", r, tag));
  EXPECT_TRUE(drain_events(ep).empty());
  EXPECT_EQ(inside(ep).non_invite_servers().live(), 0u);
  EXPECT_TRUE(inside(ep).local_tag(TransactionId(TransactionKind::NonInviteServer, 0, 0)) == std::nullopt);

  // Nothing is remembered: the retransmission gets another tag.
  deliver(ep, r);
  auto again = sent_texts(ep);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(to_tag_of(again[0]), tag);
}

TEST(InboundRequest, MalformedAckGetsNothing) {
  Endpoint ep = udp_endpoint();
  Req r = req("ACK");
  r.cseq = "x";
  deliver(ep, r);
  EXPECT_TRUE(drain(ep).empty());
  EXPECT_TRUE(drain_events(ep).empty());
  const auto& decisions = ep.decisions().stack_record().decisions();
  ASSERT_FALSE(decisions.empty());
  EXPECT_EQ(decisions.back().reason, DecisionReason::RequestRefusedMalformed);
}

TEST(InboundRequest, InviteGetsTryingAtOnceWithoutATagThenTheEvent) {
  Endpoint ep = udp_endpoint();
  Req r = req("INVITE");
  deliver(ep, r);
  auto sent = sent_texts(ep);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], bare("SIP/2.0 100 Trying", r, ""));
  auto events = drain_events(ep);
  ASSERT_EQ(events.size(), 1u);
  const auto* invite = events[0].get<endpoint_event::IncomingInvite>();
  ASSERT_NE(invite, nullptr);
  EXPECT_EQ(as_text(invite->request.bytes()), r.text());
  EXPECT_TRUE(inside(ep).unanswered_invites().contains(invite->transaction));
  EXPECT_TRUE(is_token(*inside(ep).local_tag(invite->transaction)));

  // A retransmission in Proceeding gets the 100 again, counted.
  deliver(ep, r, at_ms(10));
  auto again = sent_texts(ep);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], sent[0]);
  EXPECT_EQ(ep.counters().responses_retransmitted, 1u);
  EXPECT_TRUE(drain_events(ep).empty());
}

TEST(InboundRequest, RetransmittedInviteAfterA2xxIsAbsorbed) {
  Endpoint ep = udp_endpoint();
  Req r = req("INVITE");
  deliver(ep, r);
  auto invite = events_of<endpoint_event::IncomingInvite>(drain_events(ep)).at(0).transaction;
  drain(ep);
  inside(ep).answer_with_template(invite, ResponseTemplate(StatusCode(200)), inside(ep).transaction_destination(invite), at_ms(5));
  ASSERT_EQ(status_lines(sent_texts(ep)), std::vector<std::string>{"SIP/2.0 200 OK"});
  deliver(ep, r, at_ms(6));
  EXPECT_TRUE(drain(ep).empty());
}

TEST(InboundRequest, InviteWithoutAUsableContactGetsMissingContact) {
  for (std::string contact : {"", "*", " * "}) {
    SCOPED_TRACE(contact);
    Endpoint ep = udp_endpoint();
    Req r = req("INVITE");
    r.contact = contact;
    deliver(ep, r);
    auto sent = sent_texts(ep);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(status_lines(sent)[0], "SIP/2.0 100 Trying");
    std::string tag = to_tag_of(sent[1]);
    EXPECT_TRUE(is_token(tag));
    EXPECT_EQ(sent[1], bare("SIP/2.0 400 Missing Contact", r, tag));
    EXPECT_TRUE(drain_events(ep).empty());
    EXPECT_TRUE(inside(ep).unanswered_invites().empty());
  }
}

TEST(InboundRequest, UnreadableContactFailsTheSyntaxCheck) {
  Endpoint ep = udp_endpoint();
  Req r = req("INVITE");
  r.contact = "<sip:b@192.0.2.9>, *";
  deliver(ep, r);
  auto sent = sent_texts(ep);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], bare("SIP/2.0 400 Bad Contact", r, to_tag_of(sent[0])));
  EXPECT_EQ(inside(ep).invite_servers().live(), 0u);
}

TEST(InboundRequest, MergedInviteGets482) {
  Endpoint ep = udp_endpoint();
  Req first = req("INVITE");
  deliver(ep, first);
  Req second = first;
  second.branch = "z9hG4bKother";
  deliver(ep, second);
  auto sent = sent_texts(ep);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], bare("SIP/2.0 100 Trying", second, ""));
  std::string tag = to_tag_of(sent[2]);
  EXPECT_TRUE(is_token(tag));
  EXPECT_EQ(sent[2], bare("SIP/2.0 482 Loop Detected", second, tag));
  auto events = drain_events(ep);
  EXPECT_EQ(events_of<endpoint_event::IncomingInvite>(events).size(), 1u);
}

TEST(InboundRequest, MergedNonInviteGets482) {
  Endpoint ep = udp_endpoint();
  Req first = req("MESSAGE");
  deliver(ep, first);
  Req second = first;
  second.branch = "z9hG4bKother";
  deliver(ep, second);
  auto sent = sent_texts(ep);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], bare("SIP/2.0 482 Loop Detected", second, to_tag_of(sent[0])));
  EXPECT_EQ(events_of<endpoint_event::IncomingOutOfDialog>(drain_events(ep)).size(), 1u);
}

TEST(InboundRequest, CancelOfAPendingInviteGets200Then487) {
  Endpoint ep = udp_endpoint();
  Req invite = req("INVITE");
  deliver(ep, invite);
  auto invite_tx = events_of<endpoint_event::IncomingInvite>(drain_events(ep)).at(0).transaction;
  std::string invite_tag = *inside(ep).local_tag(invite_tx);
  drain(ep);

  Req cancel = invite;
  cancel.method = "CANCEL";
  cancel.contact = "";
  deliver(ep, cancel, at_ms(10));
  auto sent = sent_texts(ep);
  ASSERT_EQ(sent.size(), 2u);
  // The 200 carries the tag the INVITE's responses carry.
  EXPECT_EQ(sent[0], bare("SIP/2.0 200 OK", cancel, invite_tag));
  EXPECT_EQ(sent[1], bare("SIP/2.0 487 Request Terminated", invite, invite_tag));
  auto events = drain_events(ep);
  auto cancels = events_of<endpoint_event::IncomingCancel>(events);
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].invite, invite_tx);
  EXPECT_EQ(as_text(cancels[0].request.bytes()), cancel.text());
  EXPECT_FALSE(inside(ep).unanswered_invites().contains(invite_tx));

  // The ACK of the 487 finds the INVITE's transaction and is absorbed.
  Req ack = invite;
  ack.method = "ACK";
  ack.to_tag = invite_tag;
  ack.contact = "";
  deliver(ep, ack, at_ms(20));
  EXPECT_TRUE(drain(ep).empty());
  EXPECT_TRUE(events_of<endpoint_event::IncomingAck>(drain_events(ep)).empty());

  // A retransmitted CANCEL gets its 200 again and nothing more.
  deliver(ep, cancel, at_ms(30));
  EXPECT_EQ(sent_texts(ep), std::vector<std::string>{sent[0]});
}

TEST(InboundRequest, CancelAfterA200GetsOnly200) {
  Endpoint ep = udp_endpoint();
  Req invite = req("INVITE");
  deliver(ep, invite);
  auto invite_tx = events_of<endpoint_event::IncomingInvite>(drain_events(ep)).at(0).transaction;
  inside(ep).answer_with_template(invite_tx, ResponseTemplate(StatusCode(200)), inside(ep).transaction_destination(invite_tx),
                          at_ms(1));
  drain(ep);
  Req cancel = invite;
  cancel.method = "CANCEL";
  deliver(ep, cancel, at_ms(2));
  EXPECT_EQ(status_lines(sent_texts(ep)), std::vector<std::string>{"SIP/2.0 200 OK"});
  EXPECT_TRUE(events_of<endpoint_event::IncomingCancel>(drain_events(ep)).empty());
}

TEST(InboundRequest, CancelForNothingGets481) {
  Endpoint ep = udp_endpoint();
  Req cancel = req("CANCEL");
  deliver(ep, cancel);
  auto sent = sent_texts(ep);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], bare("SIP/2.0 481 Call/Transaction Does Not Exist", cancel, to_tag_of(sent[0])));
  EXPECT_TRUE(is_token(to_tag_of(sent[0])));
  EXPECT_TRUE(drain_events(ep).empty());
}

TEST(InboundRequest, RequestOutsideADialogRaisesItsEventAndAnAnswerDeadline) {
  EndpointConfig config;
  config.timers.t1 = Duration::from_millis(100);
  Endpoint ep = udp_endpoint(config);
  size_t deadlines = inside(ep).deadlines().size();
  // A BYE whose dialog is unknown is the user agent's to answer.
  for (auto [method, to_tag] : {std::pair{"OPTIONS", ""}, std::pair{"BYE", "unknown"}}) {
    Req r = req(method);
    r.to_tag = to_tag;
    r.call_id = std::string("c-") + method;
    deliver(ep, r, at_ms(1000));
    EXPECT_TRUE(drain(ep).empty());
    auto events = events_of<endpoint_event::IncomingOutOfDialog>(drain_events(ep));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(as_text(events[0].request.bytes()), r.text());
    EXPECT_EQ(ep.non_invite_server_state(events[0].transaction.slot()), NonInviteServer::State::Trying);
    // A fresh tag even when the request's To carries one.
    EXPECT_TRUE(is_token(*inside(ep).local_tag(events[0].transaction)));
    // A retransmission before any answer is absorbed.
    deliver(ep, r, at_ms(1001));
    EXPECT_TRUE(drain(ep).empty());
  }
  EXPECT_EQ(inside(ep).deadlines().size(), deadlines + 2);
  EXPECT_EQ(ep.next_deadline(), at_ms(1000 + 64 * 100));
}

// In a dialog the far end created, whose tag on this end is "ours".
struct ReceivedInDialog : ::testing::Test {
  Endpoint ep = udp_endpoint();
  DialogHandle dialog;

  Req in(std::string method, std::string cseq) {
    Req r = req(std::move(method));
    r.to_tag = "ours";
    r.cseq = std::move(cseq);
    r.branch = "z9hG4bK" + r.method + r.cseq;
    return r;
  }
  void SetUp() override {
    dialog = far_end_dialog(ep, in("INVITE", "1"));
    inside(ep).dialog_mut(dialog)->state = DialogState::Confirmed;
  }
};

TEST_F(ReceivedInDialog, ByeRaisesIncomingByeAndEndsTheDialog) {
  Req bye = in("BYE", "2");
  deliver(ep, bye);
  auto events = drain_events(ep);
  ASSERT_EQ(events.size(), 2u);
  const auto* b = events[0].get<endpoint_event::IncomingBye>();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->dialog, dialog);
  EXPECT_EQ(*inside(ep).local_tag(b->transaction), "ours");
  const auto* ended = events[1].get<endpoint_event::DialogTerminated>();
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(ended->reason, DialogEnd::RemoteBye);
  EXPECT_EQ(inside(ep).dialog(dialog), nullptr);
}

TEST_F(ReceivedInDialog, OtherRequestsRaiseIncomingInDialogAndCountAsOpen) {
  Req info = in("INFO", "2");
  deliver(ep, info);
  auto events = events_of<endpoint_event::IncomingInDialog>(drain_events(ep));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].dialog, dialog);
  EXPECT_EQ(inside(ep).dialogs().entry(dialog)->open_requests, 1u);
  EXPECT_EQ(inside(ep).dialog(dialog)->remote_seq, 2u);
  inside(ep).answer_status(events[0].transaction, StatusCode(200), inside(ep).transaction_destination(events[0].transaction),
                   at_ms(1));
  auto sent = sent_texts(ep);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], bare("SIP/2.0 200 OK", info, "ours"));
}

TEST_F(ReceivedInDialog, OutOfOrderRequestGets500) {
  deliver(ep, in("INFO", "5"));
  drain_events(ep);
  Req late = in("INFO", "4");
  deliver(ep, late);
  auto sent = sent_texts(ep);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], bare("SIP/2.0 500 Server Internal Error", late, "ours"));
  EXPECT_TRUE(drain_events(ep).empty());

  // A re-INVITE out of order gets its 100 Trying first.
  Req reinvite = in("INVITE", "3");
  deliver(ep, reinvite);
  EXPECT_EQ(status_lines(sent_texts(ep)),
            (std::vector<std::string>{"SIP/2.0 100 Trying", "SIP/2.0 500 Server Internal Error"}));
  EXPECT_TRUE(drain_events(ep).empty());
}

TEST_F(ReceivedInDialog, ReinviteRaisesIncomingReinviteAndASecondGets500WithRetryAfter) {
  Req first = in("INVITE", "2");
  deliver(ep, first);
  EXPECT_EQ(status_lines(sent_texts(ep)), std::vector<std::string>{"SIP/2.0 100 Trying"});
  auto reinvites = events_of<endpoint_event::IncomingReinvite>(drain_events(ep));
  ASSERT_EQ(reinvites.size(), 1u);
  EXPECT_EQ(reinvites[0].dialog, dialog);
  EXPECT_EQ(inside(ep).pending_reinvite(dialog), reinvites[0].transaction);
  EXPECT_EQ(*inside(ep).local_tag(reinvites[0].transaction), "ours");

  Req second = in("INVITE", "3");
  deliver(ep, second);
  auto sent = sent_texts(ep);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(status_lines(sent)[0], "SIP/2.0 100 Trying");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(sent[1], m, std::regex("\r\nRetry-After: (10|[0-9])\r\n"))) << sent[1];
  EXPECT_EQ(sent[1], head("SIP/2.0 500 Server Internal Error", second, "ours") + "Retry-After: " + m[1].str() +
                         "\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(drain_events(ep).empty());
}

TEST_F(ReceivedInDialog, ReinviteDuringOurOwnGets491) {
  std::string t = in("INVITE", "9").text();
  inside(ep).placed_invites().insert(InviteClientHandle{0, 0}, dialog, *RawMessage::from_bytes(Bytes(t.begin(), t.end())));
  Req reinvite = in("INVITE", "2");
  deliver(ep, reinvite);
  auto sent = sent_texts(ep);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], bare("SIP/2.0 491 Request Pending", reinvite, "ours"));
  EXPECT_TRUE(drain_events(ep).empty());
}

TEST_F(ReceivedInDialog, OldStyleAckFindsTheTransactionOfATaggedInvite) {
  // Without a magic-cookie branch the key of the ACK leaves its To tag out;
  // the re-INVITE's key has it.
  Req reinvite = in("INVITE", "2");
  reinvite.branch = "old1";
  deliver(ep, reinvite);
  auto tx = events_of<endpoint_event::IncomingReinvite>(drain_events(ep)).at(0).transaction;
  inside(ep).answer_with_template(tx, ResponseTemplate(StatusCode(486)), inside(ep).transaction_destination(tx), at_ms(1));
  EXPECT_EQ(status_lines(sent_texts(ep)),
            (std::vector<std::string>{"SIP/2.0 100 Trying", "SIP/2.0 486 Busy Here"}));
  Req ack = reinvite;
  ack.method = "ACK";
  deliver(ep, ack, at_ms(2));
  EXPECT_EQ(inside(ep).invite_server_state(tx.slot()), InviteServer::State::Confirmed);
  EXPECT_TRUE(drain(ep).empty());
  EXPECT_TRUE(drain_events(ep).empty());
}

TEST_F(ReceivedInDialog, AckOfOur2xxRaisesIncomingAckOnce) {
  inside(ep).dialogs().entry(dialog)->ack_expected.invite_cseq = 1;
  Req ack = in("ACK", "1");
  deliver(ep, ack);
  auto acks = events_of<endpoint_event::IncomingAck>(drain_events(ep));
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].dialog, dialog);
  EXPECT_EQ(as_text(acks[0].request.bytes()), ack.text());
  deliver(ep, ack);
  EXPECT_TRUE(drain_events(ep).empty());
  // An ACK for another INVITE of the dialog is dropped.
  deliver(ep, in("ACK", "7"));
  EXPECT_TRUE(drain_events(ep).empty());
  EXPECT_TRUE(drain(ep).empty());
}

TEST_F(ReceivedInDialog, UpdateWhileAnOfferIsOwedGets500WithRetryAfter) {
  inside(ep).set_incoming_offer(dialog, TransactionId(TransactionKind::InviteServer, 0, 0));
  Req update = in("UPDATE", "2");
  deliver(ep, update);
  auto sent = sent_texts(ep);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].starts_with("SIP/2.0 500 Server Internal Error\r\n"));
  EXPECT_TRUE(std::regex_search(sent[0], std::regex("\r\nRetry-After: (10|[0-9])\r\n")));
  EXPECT_TRUE(drain_events(ep).empty());
  EXPECT_EQ(inside(ep).pending_update(dialog), std::nullopt);

  inside(ep).clear_incoming_offer(dialog);
  deliver(ep, in("UPDATE", "3"));
  auto events = events_of<endpoint_event::IncomingInDialog>(drain_events(ep));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(inside(ep).pending_update(dialog), events[0].transaction);
}

}  // namespace
}  // namespace tovrek::core
