/*
 * Feeds hand-built SIP responses, timer passes and a closed stream to an endpoint that has already
 * started a request, then reads back its events, its outgoing messages and its per-call decision
 * record. ResponsePlaced starts the INVITE, response() builds replies that match it unless an
 * argument says otherwise, and in() delivers them. Reading events or outgoing messages empties
 * that queue, so a check sees only what came since the last read. Time is passed in as an
 * argument, so the 32 second time-outs run at once.
 */
#include <gtest/gtest.h>

#include <string>

#include "../headers/message_fixture.hpp"
#include "inbound_fixture.hpp"
#include "tovrek-core/tests/endpoint/endpoint_access.hpp"

namespace tovrek::core {
namespace {

using namespace testing;

// The branch z9hG4bKinv1 and Call-ID call-1 are the defaults of response() below; change one side
// and the replies stop matching the INVITE.
RawMessage response_invite(std::string_view via_transport = "UDP", std::string_view sent_by = "192.0.2.1:5060") {
  std::string via = "Via: SIP/2.0/" + std::string(via_transport) + " " + std::string(sent_by) +
                    ";branch=z9hG4bKinv1;rport";
  return message("INVITE sip:bob@192.0.2.9 SIP/2.0",
                 {via, "Max-Forwards: 70", "From: <sip:alice@192.0.2.1>;tag=f1", "To: <sip:bob@192.0.2.9>",
                  "Call-ID: call-1", "CSeq: 1 INVITE", "Contact: <sip:alice@192.0.2.1>", "Content-Length: 0"});
}

RawMessage response_options() {
  return message("OPTIONS sip:bob@192.0.2.9 SIP/2.0",
                 {"Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKopt1;rport", "Max-Forwards: 70",
                  "From: <sip:alice@192.0.2.1>;tag=f2", "To: <sip:bob@192.0.2.9>", "Call-ID: call-2",
                  "CSeq: 1 OPTIONS", "Content-Length: 0"});
}

// With the defaults this answers response_invite(); the later arguments let a test break one
// matching field at a time. An empty tag leaves the To header without a tag, as in response(100,
// ""), while an empty branch still writes ";branch=" with nothing after it.
std::string response(int status, std::string_view tag = "t1", std::string_view via_tail = "192.0.2.1:5060",
                     std::string_view cseq = "1 INVITE", std::string_view branch = "z9hG4bKinv1",
                     std::string_view call_id = "call-1") {
  std::string r = "SIP/2.0 " + std::to_string(status) + " Whatever\r\n";
  r += "Via: SIP/2.0/UDP " + std::string(via_tail) + ";branch=" + std::string(branch) + ";rport=5060\r\n";
  r += "From: <sip:alice@192.0.2.1>;tag=f1\r\n";
  r += "To: <sip:bob@192.0.2.9>" + (tag.empty() ? std::string() : ";tag=" + std::string(tag)) + "\r\n";
  r += "Call-ID: " + std::string(call_id) + "\r\nCSeq: " + std::string(cseq) + "\r\n";
  r += "Contact: <sip:bob@192.0.2.9>\r\nContent-Length: 0\r\n\r\n";
  return r;
}

// The 1 is the number under which the UDP transport is bound, so the two must agree.
Hop response_udp_hop() { return Hop{sa("192.0.2.9:5060"), std::nullopt, 1, Transport::Udp}; }

// An endpoint with one INVITE under way and nothing left to send. UDP is bound as transport 1 and
// TCP as transport 2, and the TCP binding also names its peer because a stream has one.
struct ResponsePlaced {
  Endpoint ep = make_endpoint();
  InviteClientHandle inv;
  explicit ResponsePlaced(Transport kind = Transport::Udp) {
    if (kind == Transport::Udp) {
      bind(ep, 1, Transport::Udp, "192.0.2.1:5060");
      inv = *inside(ep).start_invite(response_invite(), response_udp_hop(), at_ms(0));
    } else {
      bind(ep, 2, Transport::Tcp, "192.0.2.1:5060", "192.0.2.9:5060");
      inv = *inside(ep).start_invite(response_invite("TCP"), Hop{sa("192.0.2.9:5060"), std::nullopt, 2, Transport::Tcp}, at_ms(0));
    }
    // Takes the INVITE itself off the queue, so a later drain() shows only what the test provoked.
    drain(ep);
  }
  // Delivers on transport 1, so it serves the UDP form only. A failed ASSERT_TRUE here leaves in()
  // but not the calling test, which carries on with its own checks.
  void in(const std::string& bytes, uint64_t ms = 10) { ASSERT_TRUE(datagram(ep, 1, bytes, "192.0.2.9:5060",
                                                                             "192.0.2.1:5060", at_ms(ms))); }
};

// One call from 100 to 200: the 100 makes no dialog, the tagged 180 creates an early one, and the
// 200 confirms that same dialog instead of making a second.
TEST(InboundResponse, ProvisionalsThenEstablishedWithOneDialog) {
  ResponsePlaced p;
  p.in(response(100, ""));
  auto ev = drain_events(p.ep);
  ASSERT_EQ(ev.size(), 1u);
  ASSERT_NE(ev[0].get<endpoint_event::Provisional>(), nullptr);
  EXPECT_FALSE(ev[0].get<endpoint_event::Provisional>()->dialog);

  p.in(response(180));
  ev = drain_events(p.ep);
  ASSERT_EQ(ev.size(), 1u);
  const auto* ringing = ev[0].get<endpoint_event::Provisional>();
  ASSERT_NE(ringing, nullptr);
  ASSERT_TRUE(ringing->dialog);
  EXPECT_EQ(ringing->status, StatusCode(180));
  // ringing points into ev, which is overwritten after the 200, so the handle is copied out while
  // it is still valid.
  const DialogHandle early = *ringing->dialog;
  EXPECT_EQ(inside(p.ep).dialog(early)->state, DialogState::Early);
  const DiagnosticRecord* rec = p.ep.decisions().find("call-1");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(reason_text(rec->decisions().back().reason), "dialog.created");

  p.in(response(200));
  ev = drain_events(p.ep);
  ASSERT_EQ(ev.size(), 1u);
  const auto* ok = ev[0].get<endpoint_event::Established>();
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->dialog, early);
  EXPECT_EQ(ok->invite, p.inv);
  EXPECT_EQ(inside(p.ep).dialog(ok->dialog)->state, DialogState::Confirmed);
  EXPECT_TRUE(drain(p.ep).empty());  // the 2xx's ACK is the user agent's to ask for

  // Repeated before the ACK: Established again.
  p.in(response(200));
  ev = drain_events(p.ep);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_NE(ev[0].get<endpoint_event::Established>(), nullptr);
}

// Once an ACK is stored, a repeated 200 is answered from the store and the user agent hears
// nothing of it.
TEST(InboundResponse, AcknowledgedTwoHundredGetsTheStoredAckAgain) {
  ResponsePlaced p;
  p.in(response(200));
  auto ev = drain_events(p.ep);
  DialogHandle dialog = ev.at(0).get<endpoint_event::Established>()->dialog;
  // Store an ACK as the acknowledging operation does.
  RawMessage ack = message("ACK sip:bob@192.0.2.9 SIP/2.0",
                           {"Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKack1", "CSeq: 1 ACK", "Call-ID: call-1",
                            "Content-Length: 0"});
  const Dialog* fork = inside(p.ep).dialog(dialog);
  ASSERT_NE(fork, nullptr);
  auto set = inside(p.ep).dialog_sets().find(p.inv);
  ASSERT_TRUE(set);
  // A repeat needs both halves: the ACK bytes, kept in the dialog set under the fork's id, and the
  // hop to send them to, kept in the dialog's own entry.
  ASSERT_TRUE(inside(p.ep).dialog_sets().get(*set)->store_ack(fork->id, ack));
  inside(p.ep).dialogs().entry(dialog)->ack_hop = response_udp_hop();

  p.in(response(200));
  EXPECT_TRUE(drain_events(p.ep).empty());
  auto out = drain(p.ep);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(text(out[0]), std::string(as_text(ack.bytes())));
  EXPECT_EQ(out[0].destination, sa("192.0.2.9:5060"));
  // The first ACK was stored by hand and never sent, so the single count comes from the repeat.
  EXPECT_EQ(p.ep.counters().requests_retransmitted, 1u);
}

// A response must agree with the INVITE in sent-by address, port, branch and CSeq method. Each
// case changes one of these and keeps the rest.
TEST(InboundResponse, ForeignResponsesAreDroppedSilently) {
  const std::string cases[] = {
      response(200, "t1", "192.0.2.1:5070"),                                  // another port
      response(200, "t1", "192.0.2.7:5060"),                                  // another address
      response(200, "t1", "a.example:5060"),                                  // a name without an advertised one
      response(200, "t1", "192.0.2.1:5060", "1 OPTIONS"),                    // another method
      response(200, "t1", "192.0.2.1:5060", "1 INVITE", "z9hG4bKother"),     // another branch
      response(200, "t1", "192.0.2.1:5060", "1 INVITE", ""),                 // no branch
  };
  // A new endpoint for each case keeps one response from influencing the next. in() still expects
  // the datagram call to succeed, so a dropped response is not an error to the caller.
  for (const auto& r : cases) {
    ResponsePlaced p;
    p.in(r);
    EXPECT_TRUE(drain_events(p.ep).empty()) << r;
    EXPECT_TRUE(drain(p.ep).empty());
    // Only the INVITE's "request.sent" is on record.
    EXPECT_EQ(p.ep.decisions().find("call-1")->decisions().size(), 1u);
  }
  // Without a port the default must be the transport's.
  ResponsePlaced q;
  q.in(response(180, "t1", "192.0.2.1"));
  EXPECT_EQ(drain_events(q.ep).size(), 1u);
}

// Once a host name is set it takes the place of the bound address in the Via check. It was set
// without a port, so edge.example:5060 is refused, and so is the bare address that matched before;
// EDGE.example passes because case is ignored.
TEST(InboundResponse, AdvertisedNameMatchesInAnyCaseWithoutPort) {
  ResponsePlaced p;
  ASSERT_TRUE(p.ep.set_transport_host(1, "Edge.Example"));
  p.in(response(180, "t1", "edge.example:5060"));
  EXPECT_TRUE(drain_events(p.ep).empty());
  p.in(response(180, "t1", "192.0.2.1:5060"));
  EXPECT_TRUE(drain_events(p.ep).empty());
  p.in(response(180, "t1", "EDGE.example"));
  EXPECT_EQ(drain_events(p.ep).size(), 1u);
}

// A refusal is acknowledged by the endpoint itself, unlike a 2xx, whose ACK the user agent must
// request. A repeated 486 sends the same ACK bytes again without a second Failed.
TEST(InboundResponse, RefusalRaisesFailedAndRepeatsResendTheAck) {
  ResponsePlaced p;
  p.in(response(486));
  auto ev = drain_events(p.ep);
  ASSERT_EQ(ev.size(), 1u);
  const auto* failed = ev[0].get<endpoint_event::Failed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->status, StatusCode(486));
  EXPECT_EQ(failed->reason, RequestFailure::Refused);
  ASSERT_TRUE(failed->response);
  auto out = drain(p.ep);
  ASSERT_EQ(out.size(), 1u);
  std::string ack = text(out[0]);
  EXPECT_EQ(ack.substr(0, 4), "ACK ");
  p.in(response(486), 20);
  EXPECT_TRUE(drain_events(p.ep).empty());
  out = drain(p.ep);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(text(out[0]), ack);
  // Timer D ends it.
  p.ep.process_timers(at_ms(40'000));
  ev = drain_events(p.ep);
  ASSERT_EQ(ev.size(), 1u);
  // The failure was reported when the 486 arrived, so the end of the transaction counts as
  // Completed and brings no further Failed.
  EXPECT_EQ(ev[0].get<endpoint_event::TransactionTerminated>()->reason, TransactionEnd::Completed);
}

TEST(InboundResponse, NonInviteResponsesReachTheUserAgent) {
  Endpoint ep = make_endpoint();
  bind(ep, 1, Transport::Udp, "192.0.2.1:5060");
  auto h = *inside(ep).start_request(response_options(), response_udp_hop(), at_ms(0));
  drain(ep);
  // CSeq, branch and Call-ID must be given, since the defaults describe the INVITE. The From tag
  // stays f1 although the OPTIONS carries f2, and the response still finds its transaction.
  ASSERT_TRUE(datagram(ep, 1, response(404, "t1", "192.0.2.1:5060", "1 OPTIONS", "z9hG4bKopt1", "call-2"),
                       "192.0.2.9:5060", "192.0.2.1:5060", at_ms(5)));
  auto ev = drain_events(ep);
  ASSERT_EQ(ev.size(), 1u);
  const auto* r = ev[0].get<endpoint_event::Response>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->transaction, h);
  EXPECT_EQ(r->status, StatusCode(404));
  const DiagnosticRecord* rec = ep.decisions().find("call-2");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(reason_text(rec->decisions().back().reason), "failure.refused");
}

TEST(TimerPass, SilentPeerMakesTheInviteTimeOutOnSchedule) {
  ResponsePlaced p;
  std::vector<Instant> sent;
  Instant now = at_ms(0);
  // Jumps from one deadline to the next, as an event loop would, and stops at the first event,
  // which is the time-out. Each deadline must lie after the previous one, or a pass would leave
  // its timer due and the loop could stand still.
  while (auto due = p.ep.next_deadline()) {
    EXPECT_GT(*due, now);
    now = *due;
    p.ep.process_timers(now);
    for (size_t i = 0; i < drain(p.ep).size(); ++i) sent.push_back(now);
    if (!drain_events(p.ep).empty()) break;
  }
  // Timer A doubles from T1; Timer B gives up at 64 x T1.
  std::vector<Instant> expected;
  // The gaps are 500, 1000, 2000, 4000, 8000 and 16000 ms, which add up to these times. The next
  // gap of 32000 would end at 63500, long after Timer B stops the transaction at 32000.
  for (uint64_t t : {500, 1500, 3500, 7500, 15500, 31500}) expected.push_back(at_ms(t));
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(now, at_ms(32'000));
  EXPECT_EQ(p.ep.counters().transactions_timed_out, 1u);
  EXPECT_EQ(p.ep.counters().requests_retransmitted, 6u);
  EXPECT_FALSE(inside(p.ep).transaction_exists(p.inv));
}

// One late pass straight to 32000 ms must still end the transaction. Its termination is queued
// ahead of the failure, and code reading the events may depend on that order.
TEST(TimerPass, TimeOutRaisesTerminationThenFailure) {
  ResponsePlaced p;
  p.ep.process_timers(at_ms(32'000));
  auto ev = drain_events(p.ep);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].get<endpoint_event::TransactionTerminated>()->reason, TransactionEnd::TimedOut);
  const auto* failed = ev[1].get<endpoint_event::Failed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->reason, RequestFailure::Timeout);
  // No response ever came, so there is no status to report.
  EXPECT_FALSE(failed->status);
  const DiagnosticRecord* rec = p.ep.decisions().find("call-1");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(reason_text(rec->decisions().back().reason), "failure.timeout");
  // Only one retransmission is sent by a pass that comes late: one timer per scan.
  EXPECT_FALSE(p.ep.next_deadline());
}

// A request other than INVITE also gives up at 32000 ms, but its failure arrives as RequestFailed,
// naming the transaction, where an INVITE raises Failed.
TEST(TimerPass, NonInviteTimesOutWithRequestFailed) {
  Endpoint ep = make_endpoint();
  bind(ep, 1, Transport::Udp, "192.0.2.1:5060");
  auto h = *inside(ep).start_request(response_options(), response_udp_hop(), at_ms(0));
  ep.process_timers(at_ms(32'000));
  auto ev = drain_events(ep);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].get<endpoint_event::RequestFailed>()->transaction, h);
  EXPECT_EQ(ev[1].get<endpoint_event::RequestFailed>()->reason, RequestFailure::Timeout);
}

TEST(Inbound, LostStreamEndsTheTransactionsOnIt) {
  ResponsePlaced p(Transport::Tcp);
  // The 2 is the number of the TCP binding the INVITE went out on; that link is how the closed
  // stream finds its transactions. No timer pass is needed for the failure to appear.
  ASSERT_TRUE(p.ep.receive_message(transport_input::StreamClosed{2}, at_ms(100)));
  auto ev = drain_events(p.ep);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].get<endpoint_event::TransactionTerminated>()->reason, TransactionEnd::TransportFailed);
  const auto* failed = ev[1].get<endpoint_event::Failed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->reason, RequestFailure::TransportFailed);
  EXPECT_FALSE(inside(p.ep).transaction_exists(p.inv));
  const DiagnosticRecord* rec = p.ep.decisions().find("call-1");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(reason_text(rec->decisions().back().reason), "failure.transport");
}

// The ACK for a 2xx goes out on request, once. A second request is refused, yet a repeated 200
// still brings out the same bytes.
TEST(Acknowledge, AckGoesOnceAndRepeatsForARepeatedTwoHundred) {
  ResponsePlaced p;
  p.in(response(200));
  auto ev = drain_events(p.ep);
  DialogHandle dialog = ev.at(0).get<endpoint_event::Established>()->dialog;
  ASSERT_TRUE(p.ep.acknowledge(dialog, nullptr, at_ms(20)));
  auto out = drain(p.ep);
  ASSERT_EQ(out.size(), 1u);
  std::string ack = text(out[0]);
  EXPECT_EQ(ack.substr(0, ack.find("\r\n")), "ACK sip:bob@192.0.2.9 SIP/2.0");
  EXPECT_NE(ack.find("\r\nCSeq: 1 ACK\r\n"), std::string::npos);
  EXPECT_EQ(ack.find("z9hG4bKinv1"), std::string::npos);  // a branch of its own
  EXPECT_NE(ack.find(";branch=z9hG4bK"), std::string::npos);
  // The tag t1 comes from the 200, not from the INVITE, whose To header had none.
  EXPECT_NE(ack.find("To: <sip:bob@192.0.2.9>;tag=t1"), std::string::npos);
  EXPECT_EQ(out[0].destination, sa("192.0.2.9:5060"));

  auto again = p.ep.acknowledge(dialog, nullptr, at_ms(30));
  ASSERT_FALSE(again);
  EXPECT_EQ(to_string(again.error()), "already acknowledged");
  EXPECT_TRUE(drain(p.ep).empty());

  p.in(response(200), 40);
  EXPECT_TRUE(drain_events(p.ep).empty());
  out = drain(p.ep);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(text(out[0]), ack);
  // Only the resend counts; the first ACK is not a retransmission.
  EXPECT_EQ(p.ep.counters().requests_retransmitted, 1u);
}

TEST(Acknowledge, RefusalsLeaveEverythingAsItWas) {
  ResponsePlaced p;
  // No dialog exists yet, so this handle names nothing, and the refusal is worded as a call this
  // end did not place.
  auto stale = p.ep.acknowledge(DialogHandle{5, 0}, nullptr, at_ms(1));
  ASSERT_FALSE(stale);
  EXPECT_EQ(to_string(stale.error()), "this end did not place the call");
  auto none = p.ep.acknowledge_invite(p.inv, nullptr, at_ms(1));
  ASSERT_FALSE(none);
  EXPECT_EQ(to_string(none.error()), "no such dialog");

  p.in(response(200));
  DialogHandle dialog = drain_events(p.ep).at(0).get<endpoint_event::Established>()->dialog;
  std::optional<Hop> next = inside(p.ep).dialogs().entry(dialog)->next_hop;
  // Takes away the dialog's next hop to force a refusal after the dialog has been found. It is
  // reported with the same text as a missing dialog.
  inside(p.ep).dialogs().entry(dialog)->next_hop.reset();
  auto unresolved = p.ep.acknowledge(dialog, nullptr, at_ms(2));
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(to_string(unresolved.error()), "no such dialog");
  EXPECT_TRUE(drain(p.ep).empty());
  inside(p.ep).dialogs().entry(dialog)->next_hop = next;
  // Succeeds only if the refused attempt left no ACK on record; otherwise this would answer
  // "already acknowledged".
  EXPECT_TRUE(p.ep.acknowledge(dialog, nullptr, at_ms(3)));
  // The 22 characters are the fixed start of the message, including the space after the colon;
  // what follows describes the SendError and is left unchecked.
  EXPECT_EQ(to_string(AckError::build_failed(SendError{})).substr(0, 22), "cannot build the ACK: ");
}

}  // namespace
}  // namespace tovrek::core
