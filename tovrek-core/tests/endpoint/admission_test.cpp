// Admission of received requests and the stateless 503s it answers with.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "inbound_request_fixture.hpp"
#include "tovrek-core/tests/endpoint/endpoint_access.hpp"

namespace tovrek::core {
namespace {

using namespace testing;

std::string refusal(const Req& r, std::string_view tag, std::optional<std::string_view> retry_after) {
  std::string m = "SIP/2.0 503 Service Unavailable\r\n";
  m += "Via: SIP/2.0/UDP 192.0.2.9:5080;branch=" + r.branch + "\r\n";
  m += "From: <sip:b@192.0.2.9>;tag=" + r.from_tag + "\r\n";
  m += "To: <sip:a@192.0.2.1>;tag=" + std::string(tag) + "\r\n";
  m += "Call-ID: " + r.call_id + "\r\n";
  m += "CSeq: " + r.cseq + " " + r.method + "\r\n";
  if (retry_after) m += "Retry-After: " + std::string(*retry_after) + "\r\n";
  m += "Content-Length: 0\r\n\r\n";
  return m;
}

Req numbered(std::string method, int n) {
  Req r = req(std::move(method));
  r.call_id = "call-" + std::to_string(n);
  r.branch = "z9hG4bKn" + std::to_string(n);
  return r;
}

TEST(Admission, ServerTransactionLimitRefusesWithA503AndOverloaded) {
  EndpointConfig config;
  config.max_server_transactions = 2;
  Endpoint ep = udp_endpoint(config);
  deliver(ep, numbered("OPTIONS", 1));
  deliver(ep, numbered("OPTIONS", 2));
  drain_events(ep);
  Req third = numbered("OPTIONS", 3);
  for (uint64_t refused = 1; refused <= 2; ++refused) {
    deliver(ep, third);
    auto sent = sent_texts(ep);
    ASSERT_EQ(sent.size(), 1u);
    std::string tag = to_tag_of(sent[0]);
    EXPECT_TRUE(is_token(tag));
    EXPECT_EQ(sent[0], refusal(third, tag, "2"));
    auto events = drain_events(ep);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_NE(events[0].get<endpoint_event::Overloaded>(), nullptr);
    EXPECT_EQ(events[0].get<endpoint_event::Overloaded>()->refused, refused);
    EXPECT_EQ(ep.counters().requests_refused_at_limit, refused);
  }
  // Nothing is left behind by a refusal.
  EXPECT_EQ(inside(ep).non_invite_servers().live(), 2u);
  EXPECT_EQ(inside(ep).merged_index().size(), 2u);
  EXPECT_EQ(ep.decisions().stack_record().decisions().back().reason, DecisionReason::RequestRefusedOverload);
}

TEST(Admission, AFullTableMakesRoomFromTheOldestCompletedTransaction) {
  EndpointConfig config;
  config.max_server_transactions = 3;
  Endpoint ep = udp_endpoint(config);
  // Answered at 1 ms and 2 ms, while the third stays unanswered.
  for (int n = 1; n <= 3; ++n) deliver(ep, numbered("OPTIONS", n));
  auto options = events_of<endpoint_event::IncomingOutOfDialog>(drain_events(ep));
  ASSERT_EQ(options.size(), 3u);
  ASSERT_TRUE(ep.respond(options[1].transaction, ResponseTemplate(StatusCode(200)), at_ms(1)));
  ASSERT_TRUE(ep.respond(options[0].transaction, ResponseTemplate(StatusCode(200)), at_ms(2)));
  drain(ep);
  drain_events(ep);

  // The first answered gives its slot to the INVITE; the other still
  // answers its retransmissions.
  deliver(ep, numbered("INVITE", 4), at_ms(3));
  EXPECT_EQ(status_lines(sent_texts(ep)), std::vector<std::string>{"SIP/2.0 100 Trying"});
  auto events = drain_events(ep);
  EXPECT_EQ(events_of<endpoint_event::IncomingInvite>(events).size(), 1u);
  auto ended = events_of<endpoint_event::TransactionTerminated>(events);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].transaction, TransactionId(options[1].transaction));
  EXPECT_EQ(ended[0].reason, TransactionEnd::Completed);
  deliver(ep, numbered("OPTIONS", 1), at_ms(4));
  EXPECT_EQ(status_lines(sent_texts(ep)), std::vector<std::string>{"SIP/2.0 200 OK"});
  EXPECT_EQ(ep.counters().requests_refused_at_limit, 0u);

  // Then the last completed one; once only unanswered ones are left, the
  // limit refuses again.
  deliver(ep, numbered("OPTIONS", 5), at_ms(5));
  EXPECT_EQ(events_of<endpoint_event::IncomingOutOfDialog>(drain_events(ep)).size(), 1u);
  deliver(ep, numbered("OPTIONS", 6), at_ms(6));
  EXPECT_EQ(status_lines(sent_texts(ep)), std::vector<std::string>{"SIP/2.0 503 Service Unavailable"});
  EXPECT_EQ(ep.counters().requests_refused_at_limit, 1u);
  EXPECT_EQ(inside(ep).non_invite_servers().live() + inside(ep).invite_servers().live(), 3u);
}

TEST(Admission, CallLimitRefusesNewInvitesWithRetryAfter2) {
  EndpointConfig config;
  config.max_dialogs = 1;
  Endpoint ep = udp_endpoint(config);
  Req first = numbered("INVITE", 1);
  deliver(ep, first);
  auto invite = events_of<endpoint_event::IncomingInvite>(drain_events(ep)).at(0).transaction;
  drain(ep);

  Req second = numbered("INVITE", 2);
  deliver(ep, second);
  auto sent = sent_texts(ep);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], refusal(second, to_tag_of(sent[0]), "2"));
  EXPECT_EQ(events_of<endpoint_event::Overloaded>(drain_events(ep)).size(), 1u);

  // Other methods are not held to the call limit.
  deliver(ep, numbered("OPTIONS", 3));
  EXPECT_TRUE(drain(ep).empty());
  EXPECT_EQ(events_of<endpoint_event::IncomingOutOfDialog>(drain_events(ep)).size(), 1u);

  // Nor is the CANCEL of the pending INVITE, whatever the load.
  Req cancel = first;
  cancel.method = "CANCEL";
  deliver(ep, cancel);
  EXPECT_EQ(status_lines(sent_texts(ep)),
            (std::vector<std::string>{"SIP/2.0 200 OK", "SIP/2.0 487 Request Terminated"}));
  EXPECT_EQ(events_of<endpoint_event::IncomingCancel>(drain_events(ep)).at(0).invite, invite);
}

TEST(Admission, CancelOfAPendingInviteIsAdmittedAtTheTransactionLimit) {
  EndpointConfig config;
  config.max_server_transactions = 1;
  Endpoint ep = udp_endpoint(config);
  Req invite = numbered("INVITE", 1);
  deliver(ep, invite);
  drain(ep);
  drain_events(ep);
  Req cancel = invite;
  cancel.method = "CANCEL";
  deliver(ep, cancel);
  EXPECT_EQ(status_lines(sent_texts(ep)),
            (std::vector<std::string>{"SIP/2.0 200 OK", "SIP/2.0 487 Request Terminated"}));
  // A CANCEL for nothing is held to the limit like any request.
  Req stray = numbered("CANCEL", 9);
  deliver(ep, stray);
  EXPECT_EQ(status_lines(sent_texts(ep)), std::vector<std::string>{"SIP/2.0 503 Service Unavailable"});
}

struct FullDialog : ::testing::Test {
  EndpointConfig config = [] {
    EndpointConfig c;
    c.max_server_transactions = 1;
    c.max_dialogs = 1;
    return c;
  }();
  Endpoint ep = udp_endpoint(config);
  DialogHandle dialog;

  Req in(std::string method, std::string cseq) {
    Req r = req(std::move(method));
    r.to_tag = "ours";
    r.cseq = std::move(cseq);
    r.branch = "z9hG4bK" + r.method + r.cseq;
    return r;
  }
  void SetUp() override {
    dialog = far_end_dialog(ep, in("INVITE", "10"));
    inside(ep).dialog_mut(dialog)->state = DialogState::Confirmed;
    inside(ep).dialogs().entry(dialog)->open_requests = 16;
  }
};

TEST_F(FullDialog, SixteenOpenRequestsRefuseWithRetryAfter1AndNoEvent) {
  Req info = in("INFO", "11");
  deliver(ep, info);
  auto sent = sent_texts(ep);
  ASSERT_EQ(sent.size(), 1u);
  // The request's own To tag stays.
  EXPECT_EQ(sent[0], refusal(info, "ours", "1"));
  EXPECT_TRUE(drain_events(ep).empty());
  EXPECT_EQ(ep.counters().requests_refused_at_limit, 0u);
  const auto* record = ep.decisions().find("call-1");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->decisions().back().reason, DecisionReason::RequestRefusedDialog);

  // A BYE below the dialog's remote CSeq is held to the same limit.
  deliver(ep, in("BYE", "9"));
  EXPECT_EQ(status_lines(sent_texts(ep)), std::vector<std::string>{"SIP/2.0 503 Service Unavailable"});
}

TEST_F(FullDialog, ByeAboveTheRemoteCseqAndReinvitesAreAdmitted) {
  // Inside a known dialog the global limits do not apply either.
  deliver(ep, in("INVITE", "11"));
  EXPECT_EQ(events_of<endpoint_event::IncomingReinvite>(drain_events(ep)).size(), 1u);
  drain(ep);
  deliver(ep, in("BYE", "12"));
  EXPECT_EQ(events_of<endpoint_event::IncomingBye>(drain_events(ep)).size(), 1u);
}

TEST(Admission, RetryAfterRandomIsZeroToTenWithoutLeadingZeros) {
  Endpoint ep = udp_endpoint();
  std::set<std::string> seen;
  for (int i = 0; i < 400; ++i) {
    ResponseTemplate t = inside(ep).retry_after_random();
    EXPECT_EQ(t.status, StatusCode(500));
    ASSERT_EQ(t.fields.size(), 1u);
    EXPECT_EQ(t.fields[0].name, "Retry-After");
    seen.insert(t.fields[0].value);
  }
  std::set<std::string> all;
  for (int n = 0; n <= 10; ++n) all.insert(std::to_string(n));
  EXPECT_EQ(seen, all);
}

}  // namespace
}  // namespace tovrek::core
