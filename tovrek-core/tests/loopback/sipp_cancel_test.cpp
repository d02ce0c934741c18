// CANCEL against SIPp as the far end (a UAS), over UDP on 127.0.0.1 with
// real sockets and the real clock: the cancelled INVITE ends with 487, and a
// 200 to the INVITE that comes after the CANCEL still establishes the call.
#include <gtest/gtest.h>

#include <string>

#include "fixture.hpp"
#include "tovrek-core/tests/endpoint/endpoint_access.hpp"

namespace tovrek::core {
namespace {

using namespace testing;

// Rings, waits for the CANCEL, answers it with 200 and the INVITE with 487,
// then takes the ACK of the 487.
const std::string kCancelled = scenario::file(
    "cancelled", scenario::recv("INVITE") + scenario::send({.status = "180 Ringing"}) + scenario::recv("CANCEL") +
                     scenario::send({.status = "200 OK", .tag = false, .contact = false}) +
                     scenario::send({.status = "487 Request Terminated", .to_invite = true, .contact = false}) +
                     scenario::recv("ACK"));

// Rings, and once the CANCEL is in answers it and then the INVITE with 200
// all the same, and takes the ACK of the 200. The INVITE's answer is sent
// last: SIPp takes a message that comes in between two of its sends as
// unexpected, and our ACK can come that soon.
const std::string kRaceLost = scenario::file(
    "race", scenario::recv("INVITE") + scenario::send({.status = "180 Ringing"}) + scenario::recv("CANCEL") +
                scenario::send({.status = "200 OK", .tag = false, .contact = false}) +
                scenario::send({.status = "200 OK", .to_invite = true}) + scenario::recv("ACK"));

struct CancelRun {
  Endpoint ep = endpoint();
  EndpointHost host{ep};
  uint16_t port = free_udp_port();  // SIPp's, once it is ready
  InviteClientHandle invite;

  // Places the INVITE and cancels it once the first provisional response is in.
  void place_and_cancel(Sipp& sipp, std::string_view branch) {
    ASSERT_TRUE(sipp.started());
    ASSERT_TRUE(sipp.wait_ready()) << sipp.output();
    port = sipp.port();
    Hop hop{*SocketAddress::parse("127.0.0.1:" + std::to_string(port)), std::nullopt, 1, Transport::Udp};
    auto placed = inside(ep).start_invite(invite_to(port, host.local(), branch), hop, host.now());
    ASSERT_TRUE(placed);
    invite = *placed;
    ASSERT_TRUE(host.run_until([&] { return first_event<endpoint_event::Provisional>(host) != nullptr; },
                               std::chrono::seconds(10)));
    ASSERT_TRUE(ep.cancel_with_reason(invite, "SIP;cause=487;text=\"hung up\"", host.now()));
  }
  // Runs the loop until an ACK has left.
  bool ack_sent() {
    return host.run_until([&] { return !host.sent_with("ACK ").empty(); }, std::chrono::seconds(5));
  }
};

TEST(SippCancel, CancelAfterRingingGetsFourEightySeven) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  CancelRun run;
  Sipp sipp(kCancelled, run.port);
  run.place_and_cancel(sipp, "z9hG4bKcancel1");
  ASSERT_TRUE(run.host.run_until([&] { return first_event<endpoint_event::Cancelled>(run.host) != nullptr; },
                                 std::chrono::seconds(10)));
  const auto* sent = first_event<endpoint_event::CancelSent>(run.host);
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->invite, run.invite);
  EXPECT_EQ(first_event<endpoint_event::Cancelled>(run.host)->invite, run.invite);
  EXPECT_EQ(first_event<endpoint_event::Failed>(run.host), nullptr);
  // The CANCEL's own 200 reaches the user agent as a response.
  ASSERT_TRUE(run.host.run_until([&] { return first_event<endpoint_event::Response>(run.host) != nullptr; },
                                 std::chrono::seconds(5)));
  EXPECT_EQ(first_event<endpoint_event::Response>(run.host)->status, StatusCode(200));

  ASSERT_FALSE(run.host.sent_with("CANCEL ").empty());
  const std::string cancel(run.host.sent_text(run.host.sent_with("CANCEL ").back()));
  EXPECT_NE(cancel.find(";branch=z9hG4bKcancel1;"), std::string::npos);
  EXPECT_NE(cancel.find("\r\nCSeq: 1 CANCEL\r\n"), std::string::npos);
  EXPECT_NE(cancel.find("\r\nReason: SIP;cause=487;text=\"hung up\"\r\n"), std::string::npos);
  // SIPp ends its scenario on our ACK of the 487.
  ASSERT_TRUE(run.ack_sent());
  EXPECT_EQ(sipp.wait(5000), 0);
}

TEST(SippCancel, TwoHundredThatWinsTheRaceEstablishesTheCall) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  CancelRun run;
  Sipp sipp(kRaceLost, run.port);
  run.place_and_cancel(sipp, "z9hG4bKcancel2");
  ASSERT_TRUE(run.host.run_until([&] { return first_event<endpoint_event::Established>(run.host) != nullptr; },
                                 std::chrono::seconds(10)));
  const auto* lost = first_event<endpoint_event::CancelLostRace>(run.host);
  ASSERT_NE(lost, nullptr);
  const auto* ok = first_event<endpoint_event::Established>(run.host);
  EXPECT_EQ(lost->invite, run.invite);
  EXPECT_EQ(lost->dialog, ok->dialog);
  // CancelLostRace comes just before its Established.
  const auto& events = run.host.events();
  size_t at = 0;
  while (events[at].get<endpoint_event::Established>() == nullptr) ++at;
  ASSERT_GT(at, 0u);
  EXPECT_NE(events[at - 1].get<endpoint_event::CancelLostRace>(), nullptr);
  EXPECT_EQ(first_event<endpoint_event::Cancelled>(run.host), nullptr);
  EXPECT_EQ(inside(run.ep).dialog(ok->dialog)->state, DialogState::Confirmed);

  ASSERT_TRUE(run.ep.acknowledge(ok->dialog, nullptr, run.host.now()));
  ASSERT_TRUE(run.ack_sent());
  EXPECT_EQ(sipp.wait(5000), 0);
}

}  // namespace
}  // namespace tovrek::core
