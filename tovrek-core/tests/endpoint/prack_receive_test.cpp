#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "in_dialog_fixture.hpp"
#include "tovrek-core/tests/endpoint/endpoint_access.hpp"

namespace tovrek::core {
namespace {

using namespace testing;

std::string reliable(uint32_t rseq, std::string_view status = "183 Session Progress",
                     std::string_view cseq = "10 INVITE", std::string_view branch = "z9hG4bKcall1") {
  return call_response(status, "Require: 100rel\r\nRSeq: " + std::to_string(rseq) + "\r\n", cseq, branch);
}

std::vector<const endpoint_event::ReliableProvisional*> reliables(const std::vector<EndpointEvent>& ev) {
  std::vector<const endpoint_event::ReliableProvisional*> out;
  for (const auto& e : ev)
    if (auto* r = e.get<endpoint_event::ReliableProvisional>()) out.push_back(r);
  return out;
}

TEST(ReliableProvisionalReceived, RaisedOnceAndAcknowledgedWithPrack) {
  PlacedCall call;
  call.in(reliable(5));
  auto ev = drain_events(call.ep);
  // The new early dialog's route set names a host: the host is asked to
  // resolve it, then the 183 is raised.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_NE(ev[0].get<endpoint_event::ResolveNeeded>(), nullptr);
  const auto* got = ev[1].get<endpoint_event::ReliableProvisional>();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->invite, call.invite);
  EXPECT_EQ(got->status, StatusCode(183));
  EXPECT_EQ(got->provisional.dialog, got->dialog);
  EXPECT_EQ(got->provisional.rseq, 5u);
  EXPECT_EQ(to_string(got->provisional), to_string(got->dialog) + " rseq 5");
  EXPECT_EQ(inside(call.ep).dialog(got->dialog)->state, DialogState::Early);
  EXPECT_TRUE(drain(call.ep).empty());  // the PRACK is the user agent's to send
  const ProvisionalId provisional = got->provisional;

  auto prack = call.ep.send_prack(provisional, bytes_of("v=0\r\n"), at_ms(20));
  ASSERT_TRUE(prack) << to_string(prack.error());
  EXPECT_EQ(prack->kind, TransactionKind::NonInviteClient);
  auto out = drain(call.ep);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].destination, sa("192.0.2.9:5060"));
  const std::string sent = text(out[0]);
  std::string expected =
      "PRACK sip:bob@192.0.2.9:5070 SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=" + branch_of(sent) + ";rport\r\n"
      "Route: <sip:p2.example;lr>\r\n"
      "Route: <sip:p1.example;lr>\r\n"
      "Max-Forwards: 70\r\n"
      "From: <sip:alice@192.0.2.1>;tag=f1\r\n"
      "To: <sip:bob@192.0.2.9>;tag=t1\r\n"
      "Call-ID: call-1\r\n"
      "CSeq: 11 PRACK\r\n"
      "RAck: 5 10 INVITE\r\n"
      "Content-Type: application/sdp\r\n"
      "Content-Length: 5\r\n\r\nv=0\r\n";
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(branch_of(sent).size(), 39u);

  // The record went with the PRACK.
  auto again = call.ep.send_prack(provisional, nullptr, at_ms(21));
  ASSERT_FALSE(again);
  EXPECT_EQ(to_string(again.error()), "no such dialog");
  EXPECT_TRUE(drain(call.ep).empty());

  // The PRACK's 200 reaches the user agent.
  call.in(call_response("200 OK", {}, "11 PRACK", branch_of(sent)), 30);
  ev = drain_events(call.ep);
  ASSERT_EQ(ev.size(), 1u);
  const auto* answer = ev[0].get<endpoint_event::Response>();
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(TransactionId(answer->transaction), *prack);
}

TEST(ReliableProvisionalReceived, AcceptedOnlyInRSeqOrder) {
  struct Case {
    std::vector<uint32_t> rseqs;
    std::vector<uint32_t> raised;
  };
  const std::vector<Case> cases = {
      {{5, 5}, {5}},          // a repeat
      {{5, 7}, {5}},          // one that skips ahead
      {{5, 6}, {5, 6}},       // the next
      {{5, 7, 6, 7}, {5, 6, 7}},  // the skipped one, then the one after it again
      {{4294967295u, 1}, {4294967295u}},  // nothing follows the largest RSeq
  };
  for (const Case& c : cases) {
    PlacedCall call;
    std::vector<uint32_t> raised;
    for (uint32_t rseq : c.rseqs) {
      call.in(reliable(rseq));
      auto ev = drain_events(call.ep);
      for (const auto* r : reliables(ev)) raised.push_back(r->provisional.rseq);
      // Nothing else is raised for a dropped one.
      if (reliables(ev).empty()) {
        EXPECT_TRUE(ev.empty());
      }
    }
    EXPECT_EQ(raised, c.raised) << ::testing::PrintToString(c.rseqs);
  }
}

TEST(ReliableProvisionalReceived, UnreliableOnesStayOrdinary) {
  PlacedCall call;
  // RSeq without Require: 100rel, and Require: 100rel with an RSeq of 0.
  call.in(call_response("183 Session Progress", "RSeq: 5\r\n"));
  call.in(call_response("180 Ringing", "Require: 100rel\r\nRSeq: 0\r\n"));
  auto ev = drain_events(call.ep);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_NE(ev[0].get<endpoint_event::ResolveNeeded>(), nullptr);
  EXPECT_NE(ev[1].get<endpoint_event::Provisional>(), nullptr);
  EXPECT_NE(ev[2].get<endpoint_event::Provisional>(), nullptr);
}

TEST(ReliableProvisionalReceived, RefusedPrackKeepsTheRecord) {
  PlacedCall call;
  call.in(reliable(10));
  auto ev = drain_events(call.ep);
  auto r = reliables(ev);
  ASSERT_EQ(r.size(), 1u);
  const ProvisionalId provisional = r[0]->provisional;
  const DialogHandle dialog = r[0]->dialog;

  std::optional<Hop> next = inside(call.ep).dialogs().entry(dialog)->next_hop;
  inside(call.ep).dialogs().entry(dialog)->next_hop.reset();
  auto refused = call.ep.send_prack(provisional, nullptr, at_ms(20));
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()), "this end did not place the call");
  EXPECT_TRUE(drain(call.ep).empty());

  inside(call.ep).dialogs().entry(dialog)->next_hop = next;
  ASSERT_TRUE(call.ep.send_prack(provisional, nullptr, at_ms(21)));
  auto out = drain(call.ep);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(text(out[0]).find("\r\nRAck: 10 10 INVITE\r\n"), std::string::npos) << text(out[0]);
}

TEST(ReliableProvisionalReceived, RecordsGoWithTheirDialog) {
  PlacedCall call;
  call.in(reliable(1));
  auto ev = drain_events(call.ep);
  auto r = reliables(ev);
  ASSERT_EQ(r.size(), 1u);
  const ProvisionalId provisional = r[0]->provisional;
  call.in(call_response("486 Busy Here"));
  drain_events(call.ep);
  drain(call.ep);
  auto gone = call.ep.send_prack(provisional, nullptr, at_ms(30));
  ASSERT_FALSE(gone);
  EXPECT_EQ(to_string(gone.error()), "no such dialog");
  EXPECT_EQ(inside(call.ep).reliable_provisionals().live(), 0u);
  EXPECT_TRUE(inside(call.ep).reliable_provisionals().last_rseq().empty());
}

TEST(ReliableProvisionalReceived, ReinviteProgressCarriesTheAcceptedOne) {
  PlacedCall call;
  DialogHandle dialog = call.answered();
  auto reinvite = call.ep.send_reinvite(dialog, DialogRequestTemplate(Method::Tag::Invite).contact("<sip:a@192.0.2.1>"),
                                        at_ms(30));
  ASSERT_TRUE(reinvite);
  const std::string branch = branch_of(text(drain(call.ep).at(0)));
  std::vector<std::optional<uint32_t>> seen;
  for (int i = 0; i < 2; ++i) {
    call.in(reliable(3, "183 Session Progress", "11 INVITE", branch), 40 + i);
    auto ev = drain_events(call.ep);
    ASSERT_EQ(ev.size(), 1u);
    const auto* progress = ev[0].get<endpoint_event::ReinviteProgress>();
    ASSERT_NE(progress, nullptr);
    EXPECT_EQ(progress->dialog, dialog);
    seen.push_back(progress->provisional ? std::optional(progress->provisional->rseq) : std::nullopt);
  }
  // The repeat is reported again, without a provisional to acknowledge.
  EXPECT_EQ(seen, (std::vector<std::optional<uint32_t>>{3u, std::nullopt}));
}

}  // namespace
}  // namespace tovrek::core
