// CANCEL of a placed INVITE: the request's exact bytes, its wait for a
// provisional response, the refusals, and the outcome events.
#include <gtest/gtest.h>

#include <string>

#include "../headers/message_fixture.hpp"
#include "inbound_fixture.hpp"
#include "tovrek-core/endpoint/cancel.hpp"
#include "tovrek-core/tests/endpoint/endpoint_access.hpp"

namespace tovrek::core {
namespace {

using namespace testing;

constexpr std::string_view kVia = "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKinv1;rport";

RawMessage routed_invite() {
  return message("INVITE sip:bob@192.0.2.9 SIP/2.0",
                 {kVia, "Max-Forwards: 69", "Route: <sip:p1.example;lr>, <sip:p2.example;lr>",
                  "Route: <sip:p3.example;lr>", "From: \"Alice\" <sip:alice@192.0.2.1>;tag=f1",
                  "To: <sip:bob@192.0.2.9>", "Call-ID: call-1", "CSeq: 7 INVITE", "Contact: <sip:alice@192.0.2.1>",
                  "Content-Length: 0"});
}

RawMessage plain_invite() {
  return message("INVITE sip:bob@192.0.2.9 SIP/2.0",
                 {kVia, "From: <sip:alice@192.0.2.1>;tag=f1", "To: <sip:bob@192.0.2.9>", "Call-ID: call-1",
                  "CSeq: 1 INVITE", "Contact: <sip:alice@192.0.2.1>", "Content-Length: 0"});
}

std::string cancel_response(int status, std::string_view tag = "t1", std::string_view cseq = "1 INVITE") {
  std::string r = "SIP/2.0 " + std::to_string(status) + " Whatever\r\n";
  r += "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKinv1;rport=5060\r\n";
  r += "From: <sip:alice@192.0.2.1>;tag=f1\r\n";
  r += "To: <sip:bob@192.0.2.9>" + (tag.empty() ? std::string() : ";tag=" + std::string(tag)) + "\r\n";
  r += "Call-ID: call-1\r\nCSeq: " + std::string(cseq) + "\r\n";
  r += "Contact: <sip:bob@192.0.2.9>\r\nContent-Length: 0\r\n\r\n";
  return r;
}

struct Placed {
  Endpoint ep = make_endpoint();
  InviteClientHandle inv;
  explicit Placed(const RawMessage& invite = plain_invite()) {
    bind(ep, 1, Transport::Udp, "192.0.2.1:5060");
    inv = *inside(ep).start_invite(invite, Hop{sa("192.0.2.9:5060"), std::nullopt, 1, Transport::Udp}, at_ms(0));
    drain(ep);
  }
  void in(const std::string& bytes, uint64_t ms = 10) {
    ASSERT_TRUE(datagram(ep, 1, bytes, "192.0.2.9:5060", "192.0.2.1:5060", at_ms(ms)));
  }
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const auto& m : drain(ep)) out.push_back(text(m));
    return out;
  }
};

TEST(Cancel, InProceedingCopiesTheInviteExactly) {
  Placed p(routed_invite());
  p.in(cancel_response(180, "t1", "7 INVITE"));
  drain_events(p.ep);
  ASSERT_TRUE(p.ep.cancel_with_reason(p.inv, "SIP;cause=200;text=\"Call completed elsewhere\"", at_ms(20)));
  auto out = drain(p.ep);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].hop(), (Hop{sa("192.0.2.9:5060"), std::nullopt, 1, Transport::Udp}));
  // The INVITE's branch, every Route value as a field of its own,
  // Max-Forwards, From, To without the response's tag, Call-ID and its CSeq
  // number, in the writer's order.
  EXPECT_EQ(text(out[0]),
            "CANCEL sip:bob@192.0.2.9 SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKinv1;rport\r\n"
            "Route: <sip:p1.example;lr>\r\n"
            "Route: <sip:p2.example;lr>\r\n"
            "Route: <sip:p3.example;lr>\r\n"
            "Max-Forwards: 69\r\n"
            "From: \"Alice\" <sip:alice@192.0.2.1>;tag=f1\r\n"
            "To: <sip:bob@192.0.2.9>\r\n"
            "Call-ID: call-1\r\n"
            "CSeq: 7 CANCEL\r\n"
            "Reason: SIP;cause=200;text=\"Call completed elsewhere\"\r\n"
            "Content-Length: 0\r\n\r\n");
  auto ev = drain_events(p.ep);
  ASSERT_EQ(ev.size(), 1u);
  const auto* sent = ev[0].get<endpoint_event::CancelSent>();
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->invite, p.inv);
  EXPECT_TRUE(inside(p.ep).non_invite_clients().get(sent->cancel.slot()) != nullptr);
  EXPECT_TRUE(inside(p.ep).cancelled_invites().contains(p.inv));
}

TEST(Cancel, WithoutReasonAndMaxForwardsWritesSeventy) {
  Placed p;
  p.in(cancel_response(100, ""));
  ASSERT_TRUE(p.ep.cancel(p.inv, at_ms(20)));
  auto out = p.sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0],
            "CANCEL sip:bob@192.0.2.9 SIP/2.0\r\n"
            "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKinv1;rport\r\n"
            "Max-Forwards: 70\r\n"
            "From: <sip:alice@192.0.2.1>;tag=f1\r\n"
            "To: <sip:bob@192.0.2.9>\r\n"
            "Call-ID: call-1\r\n"
            "CSeq: 1 CANCEL\r\n"
            "Content-Length: 0\r\n\r\n");
}

TEST(Cancel, BeforeAnyProvisionalWaitsForTheFirst) {
  Placed p;
  ASSERT_TRUE(p.ep.cancel_with_reason(p.inv, "SIP;cause=487", at_ms(5)));
  EXPECT_TRUE(p.sent().empty());
  EXPECT_TRUE(drain_events(p.ep).empty());
  EXPECT_TRUE(inside(p.ep).invite_clients().get(p.inv.slot())->cancel_pending);
  // Asked again while waiting: still one CANCEL later, with the first Reason.
  ASSERT_TRUE(p.ep.cancel_with_reason(p.inv, "SIP;cause=600", at_ms(6)));

  p.in(cancel_response(100, ""));
  auto ev = drain_events(p.ep);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_NE(ev[0].get<endpoint_event::Provisional>(), nullptr);
  ASSERT_NE(ev[1].get<endpoint_event::CancelSent>(), nullptr);
  auto out = p.sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].starts_with("CANCEL sip:bob@192.0.2.9 SIP/2.0\r\n"));
  EXPECT_NE(out[0].find("\r\nReason: SIP;cause=487\r\n"), std::string::npos);
  EXPECT_FALSE(inside(p.ep).invite_clients().get(p.inv.slot())->cancel_pending);

  // A further provisional response sends nothing more.
  p.in(cancel_response(180));
  EXPECT_TRUE(p.sent().empty());
}

TEST(Cancel, TwiceSendsOneCancel) {
  Placed p;
  p.in(cancel_response(180));
  ASSERT_TRUE(p.ep.cancel(p.inv, at_ms(20)));
  ASSERT_TRUE(p.ep.cancel(p.inv, at_ms(30)));
  EXPECT_EQ(p.sent().size(), 1u);
  size_t sent_events = 0;
  for (const auto& e : drain_events(p.ep)) sent_events += e.get<endpoint_event::CancelSent>() != nullptr;
  EXPECT_EQ(sent_events, 1u);
}

TEST(Cancel, AfterAFinalResponseIsTooLate) {
  for (int status : {200, 486}) {
    SCOPED_TRACE(status);
    Placed p;
    p.in(cancel_response(status));
    drain(p.ep);
    drain_events(p.ep);
    auto r = p.ep.cancel_with_reason(p.inv, "SIP;cause=200", at_ms(20));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CancelError::too_late());
    EXPECT_EQ(to_string(r.error()), "the INVITE has already had a final response");
    EXPECT_TRUE(p.sent().empty());
    EXPECT_TRUE(drain_events(p.ep).empty());
    EXPECT_FALSE(inside(p.ep).cancelled_invites().contains(p.inv));
  }
}

TEST(Cancel, StaleHandleIsNoSuchTransaction) {
  Placed p;
  InviteClientHandle stale{p.inv.index, p.inv.generation + 1};
  auto r = p.ep.cancel_with_reason(stale, "SIP;cause=200", at_ms(20));
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "no such transaction");
  EXPECT_TRUE(inside(p.ep).cancel_reasons().empty());
  EXPECT_FALSE(p.ep.cancel(InviteClientHandle{99, 1}, at_ms(20)));
}

TEST(Cancel, StoredInviteWithoutCallIdCannotBeBuilt) {
  Placed p(message("INVITE sip:bob@192.0.2.9 SIP/2.0",
                   {kVia, "From: <sip:alice@192.0.2.1>;tag=f1", "To: <sip:bob@192.0.2.9>", "CSeq: 1 INVITE",
                    "Content-Length: 0"}));
  p.in(cancel_response(180));
  drain_events(p.ep);
  auto r = p.ep.cancel(p.inv, at_ms(20));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CancelError::of_build(BuildError::missing_field("Call-ID")));
  EXPECT_EQ(to_string(r.error()), "cannot build the CANCEL: " + to_string(BuildError::missing_field("Call-ID")));
  EXPECT_TRUE(p.sent().empty());
  EXPECT_FALSE(inside(p.ep).cancelled_invites().contains(p.inv));
}

TEST(Cancel, FourEightySevenIsCancelledWithoutFailed) {
  Placed p;
  p.in(cancel_response(180));
  ASSERT_TRUE(p.ep.cancel(p.inv, at_ms(20)));
  p.sent();
  drain_events(p.ep);
  p.in(cancel_response(200, "t1", "1 CANCEL"), 30);
  p.in(cancel_response(487), 40);
  auto ev = drain_events(p.ep);
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_NE(ev[0].get<endpoint_event::Response>(), nullptr);  // the CANCEL's own 200
  EXPECT_NE(ev[1].get<endpoint_event::DialogTerminated>(), nullptr);  // the early dialog
  const auto* cancelled = ev[2].get<endpoint_event::Cancelled>();
  ASSERT_NE(cancelled, nullptr);
  EXPECT_EQ(cancelled->invite, p.inv);
  auto out = p.sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].starts_with("ACK "));
}

TEST(Cancel, TwoHundredAfterTheCancelLosesTheRace) {
  Placed p;
  p.in(cancel_response(180));
  ASSERT_TRUE(p.ep.cancel(p.inv, at_ms(20)));
  drain_events(p.ep);
  p.in(cancel_response(200), 30);
  auto ev = drain_events(p.ep);
  ASSERT_EQ(ev.size(), 2u);
  const auto* lost = ev[0].get<endpoint_event::CancelLostRace>();
  ASSERT_NE(lost, nullptr);
  const auto* ok = ev[1].get<endpoint_event::Established>();
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(lost->invite, p.inv);
  EXPECT_EQ(lost->dialog, ok->dialog);
}

TEST(Cancel, TwoHundredWhileHeldBackIsOnlyEstablished) {
  Placed p;
  ASSERT_TRUE(p.ep.cancel(p.inv, at_ms(5)));
  p.in(cancel_response(200));
  auto ev = drain_events(p.ep);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_NE(ev[0].get<endpoint_event::Established>(), nullptr);
  EXPECT_TRUE(p.sent().empty());
  EXPECT_FALSE(p.ep.cancel(p.inv, at_ms(40)));
}

TEST(Cancel, EntriesLeaveWithTheInviteTransaction) {
  Placed p;
  p.in(cancel_response(180));
  ASSERT_TRUE(p.ep.cancel_with_reason(p.inv, "SIP;cause=200", at_ms(20)));
  p.in(cancel_response(487), 30);
  EXPECT_TRUE(inside(p.ep).cancelled_invites().contains(p.inv));
  p.ep.process_timers(at_ms(60'000));  // Timer D
  EXPECT_FALSE(inside(p.ep).cancelled_invites().contains(p.inv));
  EXPECT_TRUE(inside(p.ep).cancel_reasons().empty());
}

}  // namespace
}  // namespace tovrek::core
