// Reliable provisional responses against SIPp as the far end (a UAS), over
// UDP on 127.0.0.1: a 183 with Require: 100rel and RSeq, our PRACK with its
// RAck, the 200, our ACK, then our BYE.
#include <gtest/gtest.h>

#include <string>

#include "fixture.hpp"
#include "tovrek-core/message/templates.hpp"
#include "tovrek-core/tests/endpoint/endpoint_access.hpp"

namespace tovrek::core {
namespace {

using namespace testing;

// The INVITE's Via, From, To, Call-ID and CSeq are kept for its 200, which
// SIPp sends after the PRACK. The PRACK must carry RAck "1 1 INVITE".
const std::string kReliableAnswer = scenario::file(
    "reliable provisional",
    scenario::recv_invite_saved(
        R"(      <ereg regexp="100rel" search_in="hdr" header="Supported:" check_it="true" assign_to="supported" />
)") +
        scenario::send({.status = "183 Session Progress", .extra = "Require: 100rel\nRSeq: 1\n"}) +
        R"(  <recv request="PRACK">
    <action>
      <ereg regexp="^ *1 1 INVITE *$" search_in="hdr" header="RAck:" check_it="true" assign_to="rack" />
    </action>
  </recv>
)" + scenario::send({.status = "200 OK", .tag = false, .contact = false, .extra = "Subject: [$supported] [$rack]\n"}) +
        scenario::send({.status = "200 OK", .saved_invite = true}) + scenario::recv("ACK") + scenario::recv("BYE") +
        scenario::send({.status = "200 OK", .tag = false, .contact = false}) + scenario::pause(300));

// Plays the caller's side step by step against the scripted answers, with each wait driving the
// host until the event that the next step needs has arrived. The handles taken from those events
// and from the send calls tie each later check to its own request or dialog.
TEST(SippReliable, ProvisionalAcknowledgedThenAnsweredAndHungUp) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  Endpoint ep = endpoint();
  EndpointHost host(ep);
  Sipp sipp(kReliableAnswer, free_udp_port());
  ASSERT_TRUE(sipp.started());
  // The INVITE must not leave before SIPp is listening, so readiness is awaited first.
  ASSERT_TRUE(sipp.wait_ready()) << sipp.output();
  uint16_t port = sipp.port();
  const std::string local = to_string(host.local());
  const SocketAddress far = *SocketAddress::parse("127.0.0.1:" + std::to_string(port));
  RequestTemplate invite(Method::Tag::Invite, *Uri::parse("sip:service@" + to_string(far)), 1, far);
  invite.to("<sip:service@127.0.0.1>").from("<sip:alice@" + local + ">").contact("<sip:alice@" + local + ">");
  // The scenario checks the INVITE's Supported header for 100rel, so without this line the call
  // fails at its first step.
  invite.header(KnownName::Supported, "100rel");
  ASSERT_TRUE(ep.send_invite(invite, host.now()));

  ASSERT_TRUE(host.run_until([&] { return first_event<endpoint_event::ReliableProvisional>(host) != nullptr; },
                             std::chrono::seconds(10)));
  // Copied out of the host's event list, because the list grows during later run_until calls and a
  // pointer into it could dangle.
  const auto reliable = *first_event<endpoint_event::ReliableProvisional>(host);
  EXPECT_EQ(reliable.status, StatusCode(183));
  EXPECT_EQ(reliable.provisional.rseq, 1u);
  // The 183 must surface only as the reliable kind, not a second time as a plain provisional.
  EXPECT_EQ(first_event<endpoint_event::Provisional>(host), nullptr);
  auto prack = ep.send_prack(reliable.provisional, nullptr, host.now());
  ASSERT_TRUE(prack) << to_string(prack.error());
  // Rebuilt as a non-INVITE client handle so that final_response_to can match it against the
  // transaction in the response event.
  const NonInviteClientHandle prack_handle{prack->index, prack->generation};

  ASSERT_TRUE(host.run_until([&] { return first_event<endpoint_event::Established>(host) != nullptr; },
                             std::chrono::seconds(10)));
  // No separate wait is needed: the scenario answers the PRACK before it sends the INVITE's 200,
  // so this response comes ahead of Established.
  const auto* prack_ok = final_response_to(host, prack_handle);
  ASSERT_NE(prack_ok, nullptr);
  EXPECT_EQ(prack_ok->status, StatusCode(200));
  const DialogHandle dialog = first_event<endpoint_event::Established>(host)->dialog;
  // The 200 must confirm the early dialog that the 183 created, not open another one.
  EXPECT_EQ(dialog, reliable.dialog);
  // The scenario expects the ACK before the BYE, so this call has to precede send_bye.
  ASSERT_TRUE(ep.acknowledge(dialog, nullptr, host.now()));

  auto bye = ep.send_bye(dialog, DialogRequestTemplate(Method::Tag::Bye), host.now());
  ASSERT_TRUE(bye) << to_string(bye.error());
  ASSERT_TRUE(host.run_until([&] { return final_response_to(host, *bye) != nullptr; }, std::chrono::seconds(10)));
  EXPECT_EQ(final_response_to(host, *bye)->status, StatusCode(200));
  // Once the BYE has its 200 the endpoint must have dropped the dialog, so its old handle finds
  // nothing.
  EXPECT_EQ(inside(ep).dialog(dialog), nullptr);

  // The PRACK, the ACK and the BYE count on in the dialog: 2, 1, 3.
  auto pracks = host.sent_with("PRACK ");
  // Exactly one: a retransmitted PRACK would fail here too.
  ASSERT_EQ(pracks.size(), 1u);
  const std::string_view prack_text = host.sent_text(pracks[0]);
  // The INVITE used 1, so the PRACK takes 2. The ACK repeats the INVITE's 1 and uses up no number,
  // which leaves 3 for the BYE.
  EXPECT_NE(prack_text.find("\r\nCSeq: 2 PRACK\r\n"), std::string::npos) << prack_text;
  // The first 1 is the RSeq of the 183, the second the CSeq number of the INVITE it answered.
  EXPECT_NE(prack_text.find("\r\nRAck: 1 1 INVITE\r\n"), std::string::npos) << prack_text;
  auto byes = host.sent_with("BYE ");
  ASSERT_EQ(byes.size(), 1u);
  EXPECT_NE(host.sent_text(byes[0]).find("\r\nCSeq: 3 BYE\r\n"), std::string::npos) << host.sent_text(byes[0]);
  // SIPp exits with 0 only if the call ran through its whole scenario, header checks included. The
  // scenario ends in a 300 ms pause, so the exit comes a little after the last response.
  EXPECT_EQ(sipp.wait(5000), 0);
}

}  // namespace
}  // namespace tovrek::core
