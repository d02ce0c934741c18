#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "in_dialog_fixture.hpp"
#include "tovrek-core/tests/endpoint/endpoint_access.hpp"

namespace tovrek::core {
namespace {

using namespace testing;

// An INVITE from the far end (192.0.2.9) with CSeq 4.
RawMessage far_invite(std::string_view hundredrel = "Supported: 100rel") {
  return message("INVITE sip:alice@192.0.2.1 SIP/2.0",
                 {"Via: SIP/2.0/UDP 192.0.2.9:5060;branch=z9hG4bKfar1", "Max-Forwards: 70",
                  "From: <sip:bob@192.0.2.9>;tag=rtag", "To: <sip:alice@192.0.2.1>", "Call-ID: far-1",
                  "CSeq: 4 INVITE", hundredrel, "Contact: <sip:bob@192.0.2.9>", "Content-Length: 0"});
}

RawMessage prack_for(std::string_view rack, std::string_view local_tag, std::string_view branch = "z9hG4bKpr1") {
  return message("PRACK sip:alice@192.0.2.1 SIP/2.0",
                 {"Via: SIP/2.0/UDP 192.0.2.9:5060;branch=" + std::string(branch), "Max-Forwards: 70",
                  "From: <sip:bob@192.0.2.9>;tag=rtag", "To: <sip:alice@192.0.2.1>;tag=" + std::string(local_tag),
                  "Call-ID: far-1", "CSeq: 5 PRACK", "RAck: " + std::string(rack), "Content-Length: 0"});
}

ResponseTemplate progress(uint16_t code = 183) {
  ResponseTemplate t{StatusCode(code)};
  t.contact("<sip:alice@192.0.2.1>");
  t.header(KnownName::Subject, "early");
  return t;
}

struct Answering {
  Endpoint ep = make_endpoint();
  InviteServerHandle invite;
  explicit Answering(std::string_view hundredrel = "Supported: 100rel") {
    bind(ep, 1, Transport::Udp, "192.0.2.1:5060");
    invite = *inside(ep).invite_server_new(far_invite(hundredrel), peer_hop(), at_ms(0));
    drain(ep);  // the 100 Trying
  }
  std::string tag() const { return *inside(ep).local_tag(invite); }
  // A PRACK through its own server transaction, matched.
  NonInviteServerHandle prack(const ProvisionalId& p, std::string_view rack, uint64_t ms,
                              std::string_view branch = "z9hG4bKpr1") {
    RawMessage m = prack_for(rack, tag(), branch);
    auto h = *inside(ep).non_invite_server_new(m, peer_hop(), at_ms(ms));
    inside(ep).match_prack(h, p.dialog, m.view(), at_ms(ms));
    return h;
  }
};

TEST(ReliableProvisionalSent, CarriesRequireAndRSeqAfterTheUserAgentsFields) {
  Answering a;
  auto sent = a.ep.respond_reliably(a.invite, progress(), at_ms(10));
  ASSERT_TRUE(sent) << to_string(sent.error());
  EXPECT_GE(sent->rseq, 1u);
  EXPECT_LE(sent->rseq, 2147483647u);
  auto out = drain(a.ep);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].destination, sa("192.0.2.9:5060"));
  EXPECT_EQ(text(out[0]), "SIP/2.0 183 Session Progress\r\n"
                          "Via: SIP/2.0/UDP 192.0.2.9:5060;branch=z9hG4bKfar1\r\n"
                          "From: <sip:bob@192.0.2.9>;tag=rtag\r\n"
                          "To: <sip:alice@192.0.2.1>;tag=" + a.tag() + "\r\n"
                          "Call-ID: far-1\r\n"
                          "CSeq: 4 INVITE\r\n"
                          "Contact: <sip:alice@192.0.2.1>\r\n"
                          "Subject: early\r\n"
                          "Require: 100rel\r\n"
                          "RSeq: " + std::to_string(sent->rseq) + "\r\n"
                          "Content-Length: 0\r\n\r\n");
  const Dialog* early = inside(a.ep).dialog(sent->dialog);
  ASSERT_NE(early, nullptr);
  EXPECT_EQ(early->state, DialogState::Early);

  // One at a time: the next waits for the PRACK, then counts on.
  auto second = a.ep.respond_reliably(a.invite, progress(), at_ms(20));
  ASSERT_FALSE(second);
  EXPECT_EQ(to_string(second.error()), to_string(RespondError::of(RespondError::Kind::StillUnacknowledged)));
  EXPECT_TRUE(drain(a.ep).empty());
  a.prack(*sent, std::to_string(sent->rseq) + " 4 INVITE", 30);
  auto ev = drain_events(a.ep);
  ASSERT_EQ(ev.size(), 1u);
  const auto* prack = ev[0].get<endpoint_event::IncomingPrack>();
  ASSERT_NE(prack, nullptr);
  EXPECT_EQ(prack->provisional, *sent);
  auto third = a.ep.respond_reliably(a.invite, progress(180), at_ms(40));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->rseq, sent->rseq + 1);
  EXPECT_EQ(third->dialog, sent->dialog);
}

TEST(ReliableProvisionalSent, Refusals) {
  struct Case {
    std::string_view hundredrel;
    uint16_t status;
    RespondError::Kind error;
  };
  const std::vector<Case> cases = {
      {"Supported: 100rel", 100, RespondError::Kind::NotProvisional},
      {"Supported: 100rel", 200, RespondError::Kind::NotProvisional},
      {"Supported: timer", 180, RespondError::Kind::NotOffered},
  };
  for (const Case& c : cases) {
    Answering a(c.hundredrel);
    auto r = a.ep.respond_reliably(a.invite, progress(c.status), at_ms(10));
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().kind, c.error) << c.status;
    EXPECT_TRUE(drain(a.ep).empty());
    EXPECT_EQ(inside(a.ep).reliable_provisionals().live(), 0u);
  }
  // 100rel in Require alone is an offer too.
  Answering required("Require: 100rel");
  EXPECT_TRUE(required.ep.respond_reliably(required.invite, progress(180), at_ms(10)));
  Answering stale;
  auto gone = stale.ep.respond_reliably(InviteServerHandle{stale.invite.index, stale.invite.generation + 1},
                                        progress(), at_ms(10));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, RespondError::Kind::NoSuchTransaction);
}

// The instants (ms) at which the endpoint sent something, and the first line of each.
std::vector<std::pair<uint64_t, std::string>> run_clock(Endpoint& ep, uint64_t until_ms) {
  std::vector<std::pair<uint64_t, std::string>> out;
  while (auto due = ep.next_deadline()) {
    if (due->since_origin().as_millis() > until_ms) break;
    ep.process_timers(*due);
    for (const auto& m : drain(ep)) out.emplace_back(due->since_origin().as_millis(), text(m).substr(0, text(m).find("\r\n")));
  }
  return out;
}

TEST(ReliableProvisionalSent, ResentUntilGivenUpWithA500) {
  // T1 = 500 ms: intervals 0.5, 1, 2, 4, 8 and 16 s with no cap at T2; the
  // firing at 63.5 s is past the give-up deadline of 64 x T1.
  Answering a;
  auto sent = a.ep.respond_reliably(a.invite, progress(), at_ms(0));
  ASSERT_TRUE(sent);
  drain(a.ep);
  drain_events(a.ep);
  auto times = run_clock(a.ep, 63'600);
  const std::vector<std::pair<uint64_t, std::string>> expected = {
      {500, "SIP/2.0 183 Session Progress"},   {1500, "SIP/2.0 183 Session Progress"},
      {3500, "SIP/2.0 183 Session Progress"},  {7500, "SIP/2.0 183 Session Progress"},
      {15500, "SIP/2.0 183 Session Progress"}, {31500, "SIP/2.0 183 Session Progress"},
      {63500, "SIP/2.0 500 Server Internal Error"},
  };
  EXPECT_EQ(times, expected);
  EXPECT_EQ(a.ep.counters().transactions_timed_out, 1u);
  EXPECT_EQ(a.ep.counters().responses_retransmitted, 6u);
  EXPECT_EQ(inside(a.ep).reliable_provisionals().live(), 0u);
  // The early dialog went with the INVITE.
  EXPECT_EQ(inside(a.ep).dialog(sent->dialog), nullptr);
  bool refused = false;
  for (const auto& e : drain_events(a.ep))
    if (const auto* t = e.get<endpoint_event::DialogTerminated>()) refused = t->reason == DialogEnd::Refused;
  EXPECT_TRUE(refused);
}

TEST(ReliableProvisionalSent, PrackStopsItARefusedPrackRestartsItAFinalStopsIt) {
  Answering a;
  auto sent = a.ep.respond_reliably(a.invite, progress(), at_ms(0));
  ASSERT_TRUE(sent);
  drain(a.ep);
  EXPECT_EQ(run_clock(a.ep, 600).size(), 1u);  // resent at 0.5 s
  auto prack = a.prack(*sent, std::to_string(sent->rseq) + " 4 INVITE", 700);
  ASSERT_EQ(drain_events(a.ep).size(), 1u);
  EXPECT_TRUE(run_clock(a.ep, 5000).empty());

  // Answered 488: not acknowledged after all; the doubling goes on (2 x T1).
  ASSERT_TRUE(a.ep.respond_prack(prack, *sent, ResponseTemplate(StatusCode(488)), at_ms(5000)));
  auto out = drain(a.ep);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(text(out[0]).substr(0, 12), "SIP/2.0 488 ");
  auto again = run_clock(a.ep, 6100);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].first, 6000u);

  // A 200 to the INVITE stops it; the record stays until the transaction ends.
  ASSERT_TRUE(a.ep.respond_invite(a.invite, ResponseTemplate(StatusCode(200)).contact("<sip:alice@192.0.2.1>"),
                                  at_ms(6200)));
  drain(a.ep);
  for (const auto& [ms, line] : run_clock(a.ep, 30'000)) EXPECT_NE(line.substr(0, 12), "SIP/2.0 183 ") << ms;
  EXPECT_EQ(inside(a.ep).reliable_provisionals().live(), 1u);
}

TEST(ReliableProvisionalSent, UnmatchedPracksGet481) {
  Answering a;
  auto sent = a.ep.respond_reliably(a.invite, progress(), at_ms(0));
  ASSERT_TRUE(sent);
  drain(a.ep);
  const std::string n = std::to_string(sent->rseq);
  const std::vector<std::string> racks = {n + " 4 invite", n + " 3 INVITE", std::to_string(sent->rseq + 1) + " 4 INVITE",
                                          "garbage"};
  int i = 0;
  for (const std::string& rack : racks) {
    a.prack(*sent, rack, 10, "z9hG4bKbad" + std::to_string(i++));
    EXPECT_TRUE(drain_events(a.ep).empty()) << rack;
    auto out = drain(a.ep);
    ASSERT_EQ(out.size(), 1u) << rack;
    EXPECT_EQ(text(out[0]).substr(0, 12), "SIP/2.0 481 ") << rack;
  }
  // Still unacknowledged: resent at 0.5 s.
  EXPECT_EQ(run_clock(a.ep, 600).size(), 1u);
  // A PRACK outside any dialog gets 481 as well.
  RawMessage lost = prack_for(n + " 4 INVITE", a.tag(), "z9hG4bKlost");
  auto h = *inside(a.ep).non_invite_server_new(lost, peer_hop(), at_ms(700));
  inside(a.ep).match_prack(h, std::nullopt, lost.view(), at_ms(700));
  EXPECT_EQ(text(drain(a.ep).at(0)).substr(0, 12), "SIP/2.0 481 ");
}

}  // namespace
}  // namespace tovrek::core
