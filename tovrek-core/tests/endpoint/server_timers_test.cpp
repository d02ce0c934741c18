// The server transactions through the timer pass, on a virtual clock: the
// endpoint is driven from one reported deadline to the next.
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

Hop udp_hop() { return Hop{sa("192.0.2.9:5080"), sa("192.0.2.1:5060"), 1, Transport::Udp}; }
Hop tcp_hop() { return Hop{sa("192.0.2.9:5080"), std::nullopt, 2, Transport::Tcp}; }

RawMessage timers_invite() {
  return message("INVITE sip:bob@192.0.2.1 SIP/2.0",
                 {"Via: SIP/2.0/UDP 192.0.2.9:5080;branch=z9hG4bKin1", "From: <sip:alice@a.example>;tag=at1",
                  "To: <sip:bob@b.example>", "Call-ID: cid-1", "CSeq: 12 INVITE",
                  "Contact: <sip:alice@192.0.2.9:5080>", "Content-Length: 0"});
}

RawMessage timers_options() {
  return message("OPTIONS sip:bob@192.0.2.1 SIP/2.0",
                 {"Via: SIP/2.0/UDP 192.0.2.9:5080;branch=z9hG4bKopt1", "From: <sip:alice@a.example>;tag=at1",
                  "To: <sip:bob@b.example>", "Call-ID: cid-2", "CSeq: 3 OPTIONS", "Content-Length: 0"});
}

struct Sent {
  uint64_t at_ms;
  std::string first_line;
};

// Runs the timer pass at every deadline the endpoint reports up to `until`,
// collecting what leaves.
std::vector<Sent> run_until(Endpoint& ep, uint64_t until_ms) {
  std::vector<Sent> out;
  while (auto due = ep.next_deadline()) {
    if (*due > at_ms(until_ms)) break;
    ep.process_timers(*due);
    EXPECT_TRUE(!ep.next_deadline() || *ep.next_deadline() > *due);
    for (const auto& m : drain(ep)) {
      std::string t = text(m);
      out.push_back({due->since_origin().as_millis(), t.substr(0, t.find("\r\n"))});
    }
  }
  return out;
}

std::vector<uint64_t> times(const std::vector<Sent>& sent) {
  std::vector<uint64_t> out;
  for (const auto& s : sent) out.push_back(s.at_ms);
  return out;
}

const Decision* find_decision(const Endpoint& ep, std::string_view call_id, DecisionReason reason) {
  const DiagnosticRecord* rec = ep.decisions().find(call_id);
  if (!rec) return nullptr;
  for (const Decision& d : rec->decisions())
    if (d.reason == reason) return &d;
  return nullptr;
}

std::vector<endpoint_event::TransactionTerminated> terminated(Endpoint& ep) {
  std::vector<endpoint_event::TransactionTerminated> out;
  for (const auto& e : drain_events(ep))
    if (auto* t = e.get<endpoint_event::TransactionTerminated>()) out.push_back(*t);
  return out;
}

InviteServerHandle received(Endpoint& ep, Hop hop = udp_hop()) {
  auto h = inside(ep).invite_server_new(timers_invite(), hop, at_ms(0));
  EXPECT_TRUE(h);
  drain(ep);
  return *h;
}

TEST(ServerTimers, BusyOverUdpResentUntilTheAck) {
  Endpoint ep = make_endpoint();
  auto h = received(ep);
  ASSERT_TRUE(ep.respond_invite(h, ResponseTemplate(StatusCode(486)), at_ms(0)));
  drain(ep);
  auto sent = run_until(ep, 5000);
  EXPECT_EQ(times(sent), (std::vector<uint64_t>{500, 1500, 3500}));
  for (const auto& s : sent) EXPECT_EQ(s.first_line, "SIP/2.0 486 Busy Here");
  EXPECT_EQ(ep.counters().responses_retransmitted, 3u);
  EXPECT_EQ(inside(ep).invite_servers().slot(h.slot())->retransmissions, 3u);

  EXPECT_FALSE(inside(ep).invite_server_ack(h, at_ms(5000)));
  EXPECT_EQ(inside(ep).invite_server_state(h.slot()), InviteServer::State::Confirmed);
  // Nothing more is sent; Timer I (T4) ends it.
  EXPECT_EQ(ep.next_deadline(), at_ms(10'000));
  EXPECT_TRUE(run_until(ep, 100'000).empty());
  auto ends = terminated(ep);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].transaction, TransactionId(h));
  EXPECT_EQ(ends[0].reason, TransactionEnd::Completed);
  EXPECT_EQ(ep.counters().transactions_timed_out, 0u);
}

TEST(ServerTimers, BusyWithoutAckGivesUpAtSixtyFourT1) {
  Endpoint ep = make_endpoint();
  auto h = received(ep);
  ASSERT_TRUE(ep.respond_invite(h, ResponseTemplate(StatusCode(486)), at_ms(0)));
  drain(ep);
  auto sent = run_until(ep, 100'000);
  EXPECT_EQ(times(sent), (std::vector<uint64_t>{500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500}));
  EXPECT_FALSE(inside(ep).transaction_exists(h));
  auto ends = terminated(ep);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].reason, TransactionEnd::TimedOut);
  EXPECT_EQ(ep.counters().transactions_timed_out, 1u);
  const Decision* d = find_decision(ep, "cid-1", DecisionReason::TransactionUnacknowledged);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->address, sa("192.0.2.9:5080"));
  EXPECT_EQ(d->protocol, Transport::Udp);
  ASSERT_TRUE(d->message);
  EXPECT_EQ(std::get<StatusCode>(d->message->kind), StatusCode(486));
}

TEST(ServerTimers, BusyOverTcpIsNeverResent) {
  Endpoint ep = make_endpoint();
  auto h = received(ep, tcp_hop());
  ASSERT_TRUE(ep.respond_invite(h, ResponseTemplate(StatusCode(486)), at_ms(0)));
  drain(ep);
  EXPECT_EQ(ep.next_deadline(), at_ms(32'000));
  EXPECT_TRUE(run_until(ep, 100'000).empty());
  auto ends = terminated(ep);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].reason, TransactionEnd::TimedOut);
}

TEST(ServerTimers, AckOverTcpEndsAtOnce) {
  Endpoint ep = make_endpoint();
  auto h = received(ep, tcp_hop());
  ASSERT_TRUE(ep.respond_invite(h, ResponseTemplate(StatusCode(486)), at_ms(0)));
  drain_events(ep);
  EXPECT_FALSE(inside(ep).invite_server_ack(h, at_ms(10)));
  EXPECT_FALSE(inside(ep).transaction_exists(h));
  auto ends = terminated(ep);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].reason, TransactionEnd::Completed);
}

TEST(ServerTimers, TwoHundredResentByGUntilTheAck) {
  Endpoint ep = make_endpoint();
  auto h = received(ep);
  auto dialog = ep.respond_invite(h, ResponseTemplate(StatusCode(200)), at_ms(0));
  ASSERT_TRUE(dialog && *dialog);
  drain(ep);
  auto sent = run_until(ep, 8000);
  EXPECT_EQ(times(sent), (std::vector<uint64_t>{500, 1500, 3500, 7500}));
  for (const auto& s : sent) EXPECT_EQ(s.first_line, "SIP/2.0 200 OK");
  // A retransmitted INVITE in Accepted is not answered again.
  inside(ep).server_retransmission(h);
  EXPECT_TRUE(drain(ep).empty());
  // The ACK through the dialog (another branch) stops the resending.
  inside(ep).invite_server_acknowledged(h);
  EXPECT_TRUE(inside(ep).invite_servers().get(h.slot())->acknowledged);
  EXPECT_EQ(ep.next_deadline(), at_ms(32'000));
  EXPECT_TRUE(run_until(ep, 100'000).empty());
  auto ends = terminated(ep);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].reason, TransactionEnd::Completed);
  EXPECT_EQ(ep.counters().transactions_timed_out, 0u);
  EXPECT_EQ(find_decision(ep, "cid-1", DecisionReason::TransactionUnacknowledged), nullptr);
  // The confirmed dialog outlives its transaction.
  ASSERT_NE(inside(ep).dialog(**dialog), nullptr);
  EXPECT_EQ(inside(ep).dialog(**dialog)->state, DialogState::Confirmed);
}

TEST(ServerTimers, AckMatchedByTheTransactionGoesOnToTheDialog) {
  Endpoint ep = make_endpoint();
  auto h = received(ep);
  ASSERT_TRUE(ep.respond_invite(h, ResponseTemplate(StatusCode(200)), at_ms(0)));
  drain(ep);
  EXPECT_TRUE(inside(ep).invite_server_ack(h, at_ms(100)));
  EXPECT_TRUE(drain(ep).empty());
  EXPECT_EQ(ep.next_deadline(), at_ms(32'000));
}

TEST(ServerTimers, TwoHundredNeverAcknowledgedTimesOut) {
  Endpoint ep = make_endpoint();
  auto h = received(ep);
  ASSERT_TRUE(ep.respond_invite(h, ResponseTemplate(StatusCode(200)), at_ms(0)));
  drain(ep);
  drain_events(ep);
  auto sent = run_until(ep, 100'000);
  EXPECT_EQ(times(sent), (std::vector<uint64_t>{500, 1500, 3500, 7500, 11500, 15500, 19500, 23500, 27500, 31500}));
  auto ends = terminated(ep);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].transaction, TransactionId(h));
  EXPECT_EQ(ends[0].reason, TransactionEnd::TimedOut);
  EXPECT_EQ(ep.counters().transactions_timed_out, 1u);
  const Decision* d = find_decision(ep, "cid-1", DecisionReason::TransactionUnacknowledged);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->protocol, Transport::Udp);
  ASSERT_TRUE(d->message);
  EXPECT_EQ(std::get<StatusCode>(d->message->kind), StatusCode(200));
}

TEST(ServerTimers, UnansweredRequestGetsRequestTimeout) {
  Endpoint ep = make_endpoint();
  auto h = inside(ep).non_invite_server_new(timers_options(), udp_hop(), at_ms(0));
  ASSERT_TRUE(h);
  inside(ep).arm_answer_deadline(*h, at_ms(0));
  EXPECT_EQ(ep.next_deadline(), at_ms(32'000));
  ep.process_timers(at_ms(31'999));
  EXPECT_TRUE(drain(ep).empty());

  ep.process_timers(at_ms(32'000));
  auto out = drain(ep);
  ASSERT_EQ(out.size(), 1u);
  auto tag = inside(ep).local_tag(*h);
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->size(), 32u);
  EXPECT_EQ(out[0].hop(), udp_hop());
  EXPECT_EQ(text(out[0]),
            "SIP/2.0 408 Request Timeout\r\n"
            "Via: SIP/2.0/UDP 192.0.2.9:5080;branch=z9hG4bKopt1\r\n"
            "From: <sip:alice@a.example>;tag=at1\r\n"
            "To: <sip:bob@b.example>;tag=" +
                *tag +
                "\r\n"
                "Call-ID: cid-2\r\n"
                "CSeq: 3 OPTIONS\r\n"
                "Content-Length: 0\r\n"
                "\r\n");
  EXPECT_NE(find_decision(ep, "cid-2", DecisionReason::RequestAnsweredTimeout), nullptr);
  EXPECT_EQ(ep.non_invite_server_state(h->slot()), NonInviteServer::State::Completed);
  // The user agent is too late now.
  auto late = ep.respond(*h, ResponseTemplate(StatusCode(200)), at_ms(32'001));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), RespondError::of(RespondError::Kind::TooLate));
  // Timer J then ends it.
  EXPECT_EQ(ep.next_deadline(), at_ms(64'000));
  run_until(ep, 100'000);
  auto ends = terminated(ep);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].reason, TransactionEnd::Completed);
}

TEST(ServerTimers, RequestTimeoutUsesTheStoredTagAndEndsOnAStream) {
  Endpoint ep = make_endpoint();
  auto h = inside(ep).non_invite_server_new(timers_options(), tcp_hop(), at_ms(0));
  ASSERT_TRUE(h);
  inside(ep).set_local_tag(*h, "kept");
  inside(ep).arm_answer_deadline(*h, at_ms(0));
  ASSERT_TRUE(ep.respond(*h, ResponseTemplate(StatusCode(100)), at_ms(10)));
  drain(ep);
  ep.process_timers(at_ms(32'000));
  auto out = drain(ep);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(text(out[0]).find("SIP/2.0 408 Request Timeout\r\n"), std::string::npos);
  EXPECT_NE(text(out[0]).find("To: <sip:bob@b.example>;tag=kept\r\n"), std::string::npos);
  EXPECT_FALSE(inside(ep).transaction_exists(*h));
  EXPECT_EQ(terminated(ep).size(), 1u);
  EXPECT_FALSE(ep.next_deadline());
}

TEST(ServerTimers, AnsweredRequestHasNoRequestTimeout) {
  Endpoint ep = make_endpoint();
  auto h = inside(ep).non_invite_server_new(timers_options(), udp_hop(), at_ms(0));
  ASSERT_TRUE(h);
  inside(ep).arm_answer_deadline(*h, at_ms(0));
  ASSERT_TRUE(ep.respond(*h, ResponseTemplate(StatusCode(200)), at_ms(10)));
  drain(ep);
  // The deadline still fires at 32 s but finds the request answered.
  auto sent = run_until(ep, 100'000);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(find_decision(ep, "cid-2", DecisionReason::RequestAnsweredTimeout), nullptr);
  EXPECT_EQ(terminated(ep).size(), 1u);
  EXPECT_FALSE(ep.next_deadline());
}

}  // namespace
}  // namespace tovrek::core
