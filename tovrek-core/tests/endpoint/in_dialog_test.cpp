#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "in_dialog_fixture.hpp"
#include "tovrek-core/tests/endpoint/endpoint_access.hpp"

namespace tovrek::core {
namespace {

using namespace testing;

// The request with its random branch put back in place of "{b}".
std::string with_branch(std::string expected, const std::string& actual) {
  std::string b = branch_of(actual);
  EXPECT_EQ(b.size(), 39u) << actual;
  EXPECT_EQ(b.substr(0, 7), "z9hG4bK");
  size_t at = expected.find("{b}");
  if (at != std::string::npos) expected.replace(at, 3, b);
  return expected;
}

DialogRequestTemplate tmpl(Method m) { return DialogRequestTemplate(std::move(m)); }

TEST(InDialogSend, RequestsTakeTheDialogsCSeqRouteAndTarget) {
  PlacedCall call;
  DialogHandle dialog = call.answered();

  auto info = call.ep.send_in_dialog(dialog, tmpl(Method::Tag::Info).header(KnownName::Subject, "hi"), at_ms(30));
  ASSERT_TRUE(info) << to_string(info.error());
  auto out = drain(call.ep);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].destination, sa("192.0.2.9:5060"));
  EXPECT_EQ(text(out[0]), with_branch("INFO sip:bob@192.0.2.9:5070 SIP/2.0\r\n"
                                      "Via: SIP/2.0/UDP 192.0.2.1:5060;branch={b};rport\r\n"
                                      "Route: <sip:p2.example;lr>\r\n"
                                      "Route: <sip:p1.example;lr>\r\n"
                                      "Max-Forwards: 70\r\n"
                                      "From: <sip:alice@192.0.2.1>;tag=f1\r\n"
                                      "To: <sip:bob@192.0.2.9>;tag=t1\r\n"
                                      "Call-ID: call-1\r\n"
                                      "CSeq: 11 INFO\r\n"
                                      "Subject: hi\r\n"
                                      "Content-Length: 0\r\n\r\n",
                                      text(out[0])));
  EXPECT_EQ(inside(call.ep).dialog_of(TransactionId(*info)), dialog);

  auto bye = call.ep.send_bye(dialog, tmpl(Method::Tag::Bye), at_ms(40));
  ASSERT_TRUE(bye) << to_string(bye.error());
  out = drain(call.ep);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(text(out[0]), with_branch("BYE sip:bob@192.0.2.9:5070 SIP/2.0\r\n"
                                      "Via: SIP/2.0/UDP 192.0.2.1:5060;branch={b};rport\r\n"
                                      "Route: <sip:p2.example;lr>\r\n"
                                      "Route: <sip:p1.example;lr>\r\n"
                                      "Max-Forwards: 70\r\n"
                                      "From: <sip:alice@192.0.2.1>;tag=f1\r\n"
                                      "To: <sip:bob@192.0.2.9>;tag=t1\r\n"
                                      "Call-ID: call-1\r\n"
                                      "CSeq: 12 BYE\r\n"
                                      "Content-Length: 0\r\n\r\n",
                                      text(out[0])));
  // The BYE ends the dialog when it is sent.
  auto ev = drain_events(call.ep);
  ASSERT_EQ(ev.size(), 1u);
  const auto* ended = ev[0].get<endpoint_event::DialogTerminated>();
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(ended->dialog, dialog);
  EXPECT_EQ(ended->reason, DialogEnd::LocalBye);
  EXPECT_EQ(inside(call.ep).dialog(dialog), nullptr);
  auto after = call.ep.send_in_dialog(dialog, tmpl(Method::Tag::Info), at_ms(50));
  ASSERT_FALSE(after);
  EXPECT_EQ(to_string(after.error()), "no such dialog");

  // The BYE's answer reaches the user agent and touches no dialog.
  call.in(call_response("200 OK", {}, "12 BYE", branch_of(text(out[0]))), 60);
  ev = drain_events(call.ep);
  ASSERT_GE(ev.size(), 1u);
  const auto* answer = ev[0].get<endpoint_event::Response>();
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->transaction, *bye);
  EXPECT_EQ(answer->status, StatusCode(200));
}

TEST(InDialogSend, RefusalsSendNothing) {
  PlacedCall call;
  DialogHandle dialog = call.answered();
  struct Case {
    const char* name;
    std::function<std::string()> send;
    std::string text;
  };
  Endpoint& ep = call.ep;
  std::vector<Case> cases = {
      {"INVITE through send_in_dialog",
       [&] { return to_string(ep.send_in_dialog(dialog, tmpl(Method::Tag::Invite), at_ms(30)).error()); },
       "that method does not go out on this call"},
      {"INFO through send_bye",
       [&] { return to_string(ep.send_bye(dialog, tmpl(Method::Tag::Info), at_ms(30)).error()); },
       "that method does not go out on this call"},
      {"re-INVITE without contact",
       [&] { return to_string(ep.send_reinvite(dialog, tmpl(Method::Tag::Invite), at_ms(30)).error()); },
       "no Contact"},
      {"stale handle",
       [&] {
         return to_string(ep.send_in_dialog(DialogHandle{dialog.index, dialog.generation + 1},
                                            tmpl(Method::Tag::Info), at_ms(30))
                              .error());
       },
       "no such dialog"},
      {"ACK through send_in_dialog",
       [&] { return to_string(ep.send_in_dialog(dialog, tmpl(Method::Tag::Ack), at_ms(30)).error()); },
       "the dialog refused it: " + to_string(DialogError::of(DialogError::Kind::NotItsOwnRequest))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.send(), c.text) << c.name;
    EXPECT_TRUE(drain(ep).empty()) << c.name;
    EXPECT_TRUE(drain_events(ep).empty()) << c.name;
  }
  // A dialog without a next hop sends nothing either.
  std::optional<Hop> next = inside(ep).dialogs().entry(dialog)->next_hop;
  inside(ep).dialogs().entry(dialog)->next_hop.reset();
  auto unresolved = ep.send_bye(dialog, tmpl(Method::Tag::Bye), at_ms(31));
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(to_string(unresolved.error()), "no such dialog");
  EXPECT_NE(inside(ep).dialog(dialog), nullptr);  // a refused BYE leaves the dialog
  inside(ep).dialogs().entry(dialog)->next_hop = next;

  // None of the refusals took a CSeq number.
  ASSERT_TRUE(ep.send_in_dialog(dialog, tmpl(Method::Tag::Options), at_ms(32)));
  auto out = drain(ep);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(text(out[0]).find("\r\nCSeq: 11 OPTIONS\r\n"), std::string::npos) << text(out[0]);
}

TEST(InDialogSend, ReinviteWaitsForTheRunningInvite) {
  PlacedCall call;
  // Confirmed but not yet acknowledged: the creating INVITE still runs.
  DialogHandle dialog = call.answered(false);
  auto offer = [] {
    return tmpl(Method::Tag::Invite).contact("<sip:alice@192.0.2.1>").body("application/sdp", bytes_of("v=0\r\n"));
  };
  auto early = call.ep.send_reinvite(dialog, offer(), at_ms(21));
  ASSERT_FALSE(early);
  EXPECT_EQ(to_string(early.error()), "an INVITE is already in progress in this dialog");
  ASSERT_TRUE(call.ep.acknowledge(dialog, nullptr, at_ms(22)));
  drain(call.ep);

  auto reinvite = call.ep.send_reinvite(dialog, offer(), at_ms(30));
  ASSERT_TRUE(reinvite) << to_string(reinvite.error());
  auto out = drain(call.ep);
  ASSERT_EQ(out.size(), 1u);
  const std::string sent = text(out[0]);
  EXPECT_EQ(sent, with_branch("INVITE sip:bob@192.0.2.9:5070 SIP/2.0\r\n"
                              "Via: SIP/2.0/UDP 192.0.2.1:5060;branch={b};rport\r\n"
                              "Route: <sip:p2.example;lr>\r\n"
                              "Route: <sip:p1.example;lr>\r\n"
                              "Max-Forwards: 70\r\n"
                              "From: <sip:alice@192.0.2.1>;tag=f1\r\n"
                              "To: <sip:bob@192.0.2.9>;tag=t1\r\n"
                              "Call-ID: call-1\r\n"
                              "CSeq: 11 INVITE\r\n"
                              "Contact: <sip:alice@192.0.2.1>\r\n"
                              "Content-Type: application/sdp\r\n"
                              "Content-Length: 5\r\n\r\nv=0\r\n",
                              sent));
  EXPECT_EQ(inside(call.ep).dialog_of(TransactionId(*reinvite)), dialog);

  // Unanswered, then answered but not acknowledged: both refuse another.
  EXPECT_EQ(call.ep.send_reinvite(dialog, offer(), at_ms(31)).error().kind, SendError::Kind::InviteInProgress);
  call.in(call_response("200 OK", {}, "11 INVITE", branch_of(sent)), 40);
  auto ev = drain_events(call.ep);
  ASSERT_EQ(ev.size(), 1u);
  ASSERT_NE(ev[0].get<endpoint_event::ReinviteAnswered>(), nullptr);
  EXPECT_EQ(call.ep.send_reinvite(dialog, offer(), at_ms(41)).error().kind, SendError::Kind::InviteInProgress);
  ASSERT_TRUE(call.ep.acknowledge_invite(*reinvite, nullptr, at_ms(42)));
  out = drain(call.ep);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NE(text(out[0]).find("\r\nCSeq: 11 ACK\r\n"), std::string::npos);
  auto next = call.ep.send_reinvite(dialog, offer(), at_ms(43));
  ASSERT_TRUE(next);
  EXPECT_NE(text(drain(call.ep).at(0)).find("\r\nCSeq: 12 INVITE\r\n"), std::string::npos);
}

TEST(InDialogSend, GlareGivesARandomWaitAndFreesTheDialog) {
  PlacedCall call;
  DialogHandle dialog = call.answered();
  auto offer = tmpl(Method::Tag::Invite).contact("<sip:alice@192.0.2.1>");
  auto reinvite = call.ep.send_reinvite(dialog, offer, at_ms(30));
  ASSERT_TRUE(reinvite);
  const std::string sent = text(drain(call.ep).at(0));
  call.in(call_response("491 Request Pending", {}, "11 INVITE", branch_of(sent)), 40);
  auto ev = drain_events(call.ep);
  ASSERT_EQ(ev.size(), 1u);
  const auto* glare = ev[0].get<endpoint_event::ReinviteGlare>();
  ASSERT_NE(glare, nullptr);
  EXPECT_EQ(glare->invite, *reinvite);
  // This end created the dialog: 2.1 to 4 s in steps of 10 ms.
  EXPECT_GE(glare->retry_in, Duration::from_millis(2100));
  EXPECT_LE(glare->retry_in, Duration::from_millis(4000));
  EXPECT_EQ(glare->retry_in.as_millis() % 10, 0u);
  // The 491's ACK went out, and the dialog takes the next re-INVITE.
  auto acks = drain(call.ep);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(text(acks[0]).substr(0, 4), "ACK ");
  EXPECT_NE(inside(call.ep).dialog(dialog), nullptr);
  ASSERT_TRUE(call.ep.send_reinvite(dialog, offer, at_ms(3000)));
}

TEST(InDialogSend, FarEndsDialogCountsFromOneAndWaitsForItsReinvite) {
  Endpoint ep = make_endpoint();
  bind(ep, 1, Transport::Udp, "192.0.2.1:5060");
  RawMessage invite = message("INVITE sip:alice@192.0.2.1 SIP/2.0",
                              {"Via: SIP/2.0/UDP 192.0.2.9:5060;branch=z9hG4bKin1", "Max-Forwards: 70",
                               "Record-Route: <sip:p1.example;lr>", "From: <sip:bob@192.0.2.9>;tag=rtag",
                               "To: <sip:alice@192.0.2.1>", "Call-ID: call-9", "CSeq: 7 INVITE",
                               "Contact: <sip:bob@192.0.2.9:5070>", "Content-Length: 0"});
  auto made = dialog_from_request(invite.view(), "ltag", StatusCode(200), false);
  ASSERT_TRUE(made);
  made->state = DialogState::Confirmed;
  DialogHandle dialog = inside(ep).insert_dialog(std::move(*made), peer_hop());
  for (uint32_t expected : {1u, 2u}) {
    ASSERT_TRUE(ep.send_in_dialog(dialog, tmpl(Method::Tag::Update), at_ms(expected)));
    std::string sent = text(drain(ep).at(0));
    EXPECT_EQ(sent.substr(0, sent.find("\r\n")), "UPDATE sip:bob@192.0.2.9:5070 SIP/2.0");
    EXPECT_NE(sent.find("\r\nFrom: <sip:alice@192.0.2.1>;tag=ltag\r\nTo: <sip:bob@192.0.2.9>;tag=rtag\r\n"),
              std::string::npos)
        << sent;
    EXPECT_NE(sent.find("\r\nRoute: <sip:p1.example;lr>\r\nMax-Forwards: 70\r\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("\r\nCSeq: " + std::to_string(expected) + " UPDATE\r\n"), std::string::npos) << sent;
  }
  // An INVITE the far end sent in the dialog and this end has not answered
  // finally holds back this end's re-INVITE.
  inside(ep).set_pending_reinvite(dialog, InviteServerHandle{0, 0});
  auto held = ep.send_reinvite(dialog, tmpl(Method::Tag::Invite).contact("<sip:alice@192.0.2.1>"), at_ms(5));
  ASSERT_FALSE(held);
  EXPECT_EQ(to_string(held.error()), "an INVITE is already in progress in this dialog");
  EXPECT_TRUE(drain(ep).empty());
  inside(ep).forget_pending(TransactionId(InviteServerHandle{0, 0}));
  ASSERT_TRUE(ep.send_reinvite(dialog, tmpl(Method::Tag::Invite).contact("<sip:alice@192.0.2.1>"), at_ms(6)));
  EXPECT_NE(text(drain(ep).at(0)).find("\r\nCSeq: 3 INVITE\r\n"), std::string::npos);
}

}  // namespace
}  // namespace tovrek::core
