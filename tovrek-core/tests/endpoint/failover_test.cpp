// Failover: which failures hold the request, what the user agent reads of a
// held one, the request sent on to the next destination (exact bytes), and
// the refusals.
#include <gtest/gtest.h>

#include <string>

#include "../headers/message_fixture.hpp"
#include "inbound_fixture.hpp"
#include "tovrek-core/endpoint/dialog_request.hpp"
#include "tovrek-core/endpoint/failover/rebuild.hpp"
#include "tovrek-core/tests/endpoint/endpoint_access.hpp"

namespace tovrek::core {
namespace {

using namespace testing;

Hop first_server() { return Hop{sa("192.0.2.9:5060"), std::nullopt, 1, Transport::Udp}; }

RawMessage options_request(std::string_view method = "OPTIONS") {
  std::string m(method);
  return message(m + " sip:example.org SIP/2.0",
                 {"Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKopt1;rport", "Max-Forwards: 69",
                  "Route: <sip:p1.example.org;lr>, <sip:p2.example.org;lr>", "From: <sip:alice@example.org>;tag=f1",
                  "To: <sip:alice@example.org>", "Call-ID: fo-1", "CSeq: 4 " + m,
                  "Authorization: Digest username=\"alice\", realm=\"example.org\", nonce=\"n\", "
                  "uri=\"sip:example.org\", response=\"00\"",
                  "Proxy-Authorization: Digest username=\"alice\", realm=\"p\", nonce=\"n\", uri=\"sip:example.org\", "
                  "response=\"00\"",
                  "Subject: hello", "Content-Type: text/plain", "Content-Length: 5"},
                 "hello");
}

RawMessage invite_request(std::string_view branch = "z9hG4bKinv1") {
  return message("INVITE sip:bob@example.org SIP/2.0",
                 {"Via: SIP/2.0/UDP 192.0.2.1:5060;branch=" + std::string(branch) + ";rport", "Max-Forwards: 70",
                  "From: <sip:alice@example.org>;tag=f1", "To: <sip:bob@example.org>", "Call-ID: call-1",
                  "CSeq: 1 INVITE", "Contact: <sip:alice@192.0.2.1:5060>", "Content-Length: 0"});
}

std::string status_for(int status, std::string_view branch, std::string_view cseq, std::string_view call_id = "fo-1",
                       std::string_view to = "<sip:alice@example.org>;tag=s1") {
  return "SIP/2.0 " + std::to_string(status) + " Whatever\r\nVia: SIP/2.0/UDP 192.0.2.1:5060;branch=" +
         std::string(branch) + ";rport=5060\r\nFrom: <sip:alice@example.org>;tag=f1\r\nTo: " + std::string(to) +
         "\r\nCall-ID: " + std::string(call_id) + "\r\nCSeq: " + std::string(cseq) +
         "\r\nContact: <sip:x@192.0.2.9>\r\nContent-Length: 0\r\n\r\n";
}

std::string failover_top_branch(const std::string& request) {
  auto m = RawMessage::from_bytes(Bytes(request.begin(), request.end()));
  return std::string(*via_branch(*m->top_via()));
}

struct FailoverFixture {
  Endpoint ep;
  explicit FailoverFixture(const EndpointConfig& config = {}) : ep(make_endpoint(config)) {
    bind(ep, 1, Transport::Udp, "192.0.2.1:5060");
  }
  void in(const std::string& bytes, uint64_t ms = 10) {
    ASSERT_TRUE(datagram(ep, 1, bytes, "192.0.2.9:5060", "192.0.2.1:5060", at_ms(ms)));
  }
  // Runs the timer pass until a client transaction has timed out (Timer F
  // or B at 64 T1 = 32 s).
  void time_out() {
    for (uint64_t ms = 500; ms <= 40'000; ms += 500) ep.process_timers(at_ms(ms));
  }
};

TEST(Failover, TimedOutRequestIsSentToTheNextAddress) {
  FailoverFixture f;
  auto sent = inside(f.ep).start_request(options_request(), first_server(), at_ms(0));
  ASSERT_TRUE(sent);
  f.time_out();
  drain(f.ep);
  auto summary = f.ep.failover_summary(*sent);
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, (FailoverSummary{sa("192.0.2.9:5060"), 1, false, false}));

  auto next = f.ep.failover_next(*sent, sa("192.0.2.10:5070"), at_ms(41'000));
  ASSERT_TRUE(next) << to_string(next.error());
  EXPECT_EQ(next->kind, TransactionKind::NonInviteClient);
  auto out = drain(f.ep);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].destination, sa("192.0.2.10:5070"));
  EXPECT_EQ(out[0].transport, 1u);
  const std::string bytes = text(out[0]);
  const std::string branch = failover_top_branch(bytes);
  EXPECT_EQ(branch.size(), 39u);
  EXPECT_NE(branch, "z9hG4bKopt1");
  EXPECT_EQ(bytes,
            "OPTIONS sip:example.org SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=" + branch + ";rport\r\n"
            "Route: <sip:p1.example.org;lr>\r\n"
            "Route: <sip:p2.example.org;lr>\r\n"
            "Max-Forwards: 69\r\n"
            "From: <sip:alice@example.org>;tag=f1\r\n"
            "To: <sip:alice@example.org>\r\n"
            "Call-ID: fo-1\r\n"
            "CSeq: 4 OPTIONS\r\n"
            "Subject: hello\r\n"
            "Content-Type: text/plain\r\n"
            "Content-Length: 5\r\n\r\n"
            "hello");
  // The record is gone with the first try.
  EXPECT_FALSE(f.ep.failover_summary(*sent));
  auto twice = f.ep.failover_next(*sent, sa("192.0.2.10:5070"), at_ms(41'000));
  ASSERT_FALSE(twice);
  EXPECT_EQ(to_string(twice.error()), "no such transport");
  // The new transaction can fail and be held in its turn.
  for (uint64_t ms = 41'500; ms <= 80'000; ms += 500) f.ep.process_timers(at_ms(ms));
  EXPECT_EQ(f.ep.failover_summary(*next), (FailoverSummary{sa("192.0.2.10:5070"), 1, false, false}));
}

TEST(Failover, WhichFailuresHoldTheRequest) {
  struct Case {
    const char* name;
    int status;  // 0: the transaction times out
    bool register_request;
    bool held;
  };
  const Case cases[] = {
      {"503 to a REGISTER", 503, true, true},
      {"503 to an OPTIONS", 503, false, true},
      {"408 response", 408, true, false},
      {"500 response", 500, true, false},
      {"time-out of a REGISTER", 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FailoverFixture f;
    auto request = options_request(c.register_request ? "REGISTER" : "OPTIONS");
    auto sent = inside(f.ep).start_request(request, first_server(), at_ms(0));
    ASSERT_TRUE(sent);
    if (c.status == 0) {
      f.time_out();
    } else {
      f.in(status_for(c.status, "z9hG4bKopt1", c.register_request ? "4 REGISTER" : "4 OPTIONS"));
      auto ev = drain_events(f.ep);
      ASSERT_FALSE(ev.empty());
      ASSERT_NE(ev[0].get<endpoint_event::Response>(), nullptr);
    }
    auto summary = f.ep.failover_summary(*sent);
    EXPECT_EQ(summary.has_value(), c.held);
    if (summary) {
      EXPECT_EQ(summary->register_request, c.register_request);
    }
  }
}

TEST(Failover, RequestsInsideADialogAreNotHeld) {
  FailoverFixture f;
  auto invite = inside(f.ep).start_invite(invite_request(), first_server(), at_ms(0));
  ASSERT_TRUE(invite);
  f.in(status_for(200, "z9hG4bKinv1", "1 INVITE", "call-1", "<sip:bob@example.org>;tag=b1"));
  const DialogHandle dialog = drain_events(f.ep)[0].get<endpoint_event::Established>()->dialog;
  ASSERT_TRUE(f.ep.acknowledge(dialog, nullptr, at_ms(20)));
  drain(f.ep);

  // A BYE linked to the dialog meets a 503; a re-INVITE times out.
  auto send_in_dialog = [&](Method method) {
    auto parts = inside(f.ep).dialog_mut(dialog)->next_request(method);
    auto built = write_in_dialog(f.ep, *parts, first_server());
    auto id = inside(f.ep).resend_request(method, built->message, built->hop,
                                  method == Method::Tag::Invite ? std::optional<DialogHandle>(dialog) : std::nullopt,
                                  at_ms(30));
    inside(f.ep).link_dialog(*id, dialog);
    return std::pair{*id, failover_top_branch(std::string(as_text(built->message.bytes())))};
  };
  auto [bye, bye_branch] = send_in_dialog(Method::Tag::Bye);
  auto [reinvite, reinvite_branch] = send_in_dialog(Method::Tag::Invite);
  (void)reinvite_branch;
  f.in(status_for(503, bye_branch, "2 BYE", "call-1", "<sip:bob@example.org>;tag=b1"), 40);
  EXPECT_FALSE(f.ep.failover_summary(bye));
  f.time_out();
  EXPECT_FALSE(f.ep.failover_summary(reinvite));
  EXPECT_EQ(inside(f.ep).failover().size(), 0u);
}

TEST(Failover, TimedOutInviteIsSentOnWithANewDialogSet) {
  FailoverFixture f;
  auto invite = inside(f.ep).start_invite(invite_request(), first_server(), at_ms(0));
  ASSERT_TRUE(invite);
  f.time_out();
  EXPECT_EQ(f.ep.failover_summary(*invite), (FailoverSummary{sa("192.0.2.9:5060"), 1, true, false}));
  drain(f.ep);
  auto next = f.ep.failover_next(*invite, sa("192.0.2.10:5060"), at_ms(41'000));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->kind, TransactionKind::InviteClient);
  EXPECT_TRUE(inside(f.ep).dialog_sets().find(InviteClientHandle{next->index, next->generation}));
  auto out = drain(f.ep);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(text(out[0]).find("\r\nCSeq: 1 INVITE\r\n") != std::string::npos);
}

TEST(Failover, LostTransportHoldsTheRequest) {
  FailoverFixture f;
  bind(f.ep, 2, Transport::Tcp, "192.0.2.1:40000", "192.0.2.9:5060");
  auto sent = inside(f.ep).start_request(options_request(), Hop{sa("192.0.2.9:5060"), std::nullopt, 2, Transport::Tcp},
                                 at_ms(0));
  ASSERT_TRUE(sent);
  inside(f.ep).transport_lost(2);
  EXPECT_EQ(f.ep.failover_summary(*sent), (FailoverSummary{sa("192.0.2.9:5060"), 2, false, false}));
  // The only TCP transport left would be one connected to another peer.
  bind(f.ep, 3, Transport::Tcp, "192.0.2.1:40001", "192.0.2.11:5060");
  auto next = f.ep.failover_next(*sent, sa("192.0.2.10:5060"), at_ms(10));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), SendError::unknown_transport());
  EXPECT_FALSE(f.ep.failover_summary(*sent));
}

TEST(Failover, InviteAtTheDialogLimitIsRefusedAndDropped) {
  EndpointConfig config;
  config.max_dialogs = 1;
  FailoverFixture f(config);
  auto invite = inside(f.ep).start_invite(invite_request(), first_server(), at_ms(0));
  ASSERT_TRUE(invite);
  f.in(status_for(503, "z9hG4bKinv1", "1 INVITE", "call-1", "<sip:bob@example.org>;tag=x"));
  ASSERT_TRUE(f.ep.failover_summary(*invite));
  ASSERT_TRUE(inside(f.ep).start_invite(invite_request("z9hG4bKinv2"), first_server(), at_ms(20)));
  auto next = f.ep.failover_next(*invite, sa("192.0.2.10:5060"), at_ms(30));
  ASSERT_FALSE(next);
  EXPECT_EQ(to_string(next.error()), "this end is at its limit on calls held at once (1)");
  EXPECT_FALSE(f.ep.failover_summary(*invite));
}

TEST(Failover, ListKeepsOneRecordPerTransactionAndTheNewest32) {
  FailoverList list;
  auto id = [](uint32_t i) { return TransactionId(TransactionKind::NonInviteClient, i, 1); };
  for (uint32_t i = 0; i < 33; ++i) list.hold(id(i), options_request(), first_server());
  EXPECT_EQ(list.size(), 32u);
  EXPECT_FALSE(list.summary(id(0)));
  EXPECT_TRUE(list.summary(id(1)));
  Hop other{sa("192.0.2.12:5060"), std::nullopt, 1, Transport::Udp};
  list.hold(id(7), options_request(), other);
  EXPECT_EQ(list.size(), 32u);
  EXPECT_EQ(list.summary(id(7))->destination, sa("192.0.2.12:5060"));
  EXPECT_EQ(list.records().back().transaction, id(7));
  EXPECT_TRUE(list.forget(id(7)));
  EXPECT_FALSE(list.forget(id(7)));
}

TEST(Failover, RebuildKeepsTheRequestAndDropsWhatIsRewritten) {
  // A body without a Content-Type does not go out again.
  auto untyped = message("MESSAGE sip:bob@example.org SIP/2.0",
                         {"Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKm", "From: <sip:a@example.org>;tag=1",
                          "To: <sip:bob@example.org>", "Call-ID: m-1", "CSeq: 3 MESSAGE", "Content-Length: 2"},
                         "hi");
  auto rebuilt = rebuild_request_with_body(untyped.view(), "SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKn", 3, {});
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(as_text(rebuilt->bytes()),
            "MESSAGE sip:bob@example.org SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKn\r\n"
            "Max-Forwards: 70\r\n"
            "From: <sip:a@example.org>;tag=1\r\n"
            "To: <sip:bob@example.org>\r\n"
            "Call-ID: m-1\r\n"
            "CSeq: 3 MESSAGE\r\n"
            "Content-Length: 0\r\n\r\n");

  struct Missing {
    const char* field;
    std::vector<std::string> lines;
  };
  const Missing cases[] = {
      {"From", {"Via: SIP/2.0/UDP h;branch=z9hG4bKa", "To: <sip:b@h>", "Call-ID: c", "CSeq: 1 OPTIONS"}},
      {"To", {"Via: SIP/2.0/UDP h;branch=z9hG4bKa", "From: <sip:a@h>;tag=1", "Call-ID: c", "CSeq: 1 OPTIONS"}},
      {"Call-ID", {"Via: SIP/2.0/UDP h;branch=z9hG4bKa", "From: <sip:a@h>;tag=1", "To: <sip:b@h>", "CSeq: 1 OPTIONS"}},
  };
  for (const Missing& c : cases) {
    std::string bytes = "OPTIONS sip:b@h SIP/2.0\r\n";
    for (const auto& l : c.lines) bytes += l + "\r\n";
    bytes += "\r\n";
    std::vector<HeaderSpan> index;
    auto view = RawMessage::parse(as_bytes(bytes), index, false, MessageLimits::written());
    ASSERT_TRUE(view);
    auto r = rebuild_request(*view, "SIP/2.0/UDP h;branch=z9hG4bKb", 1, {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), BuildError::missing_field(c.field));
  }
  EXPECT_EQ(uri_text_of("\"Bob\" <sip:bob@example.org>;tag=9"), "sip:bob@example.org");
  EXPECT_EQ(uri_text_of("sip:bob@example.org"), "sip:bob@example.org");
  EXPECT_FALSE(uri_text_of("<not a uri"));
}

}  // namespace
}  // namespace tovrek::core
