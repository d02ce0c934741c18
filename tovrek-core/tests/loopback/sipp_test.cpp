// The client side against SIPp as the far end (a UAS), over UDP on
// 127.0.0.1 with real sockets and the real clock.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "fixture.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/tests/endpoint/endpoint_access.hpp"

namespace tovrek::core {
namespace {

using namespace testing;

// Rings and answers; after our ACK sends its 200 once more, which our same
// ACK answers again (SIPp takes the repeat as a retransmission).
const std::string kAnswering =
    scenario::file("answer", scenario::recv_invite_saved() + scenario::send({.status = "180 Ringing"}) +
                                 scenario::send({.status = "200 OK"}) + scenario::recv("ACK") +
                                 scenario::send({.status = "200 OK", .saved_invite = true}) + scenario::pause(300));

const std::string kSilent = scenario::file("silent", scenario::recv("INVITE") + scenario::pause(9000));

TEST(Sipp, RingingAnsweredAndAcknowledged) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  Endpoint ep = endpoint();
  EndpointHost host(ep);
  Sipp sipp(kAnswering, free_udp_port());
  ASSERT_TRUE(sipp.started());
  ASSERT_TRUE(sipp.wait_ready()) << sipp.output();
  uint16_t port = sipp.port();
  Hop hop{*SocketAddress::parse("127.0.0.1:" + std::to_string(port)), std::nullopt, 1, Transport::Udp};
  auto invite = inside(ep).start_invite(invite_to(port, host.local(), "z9hG4bKloop1"), hop, host.now());
  ASSERT_TRUE(invite);
  ASSERT_TRUE(host.run_until([&] { return first_event<endpoint_event::Established>(host) != nullptr; },
                             std::chrono::seconds(10)));
  const auto* ringing = first_event<endpoint_event::Provisional>(host);
  ASSERT_NE(ringing, nullptr);
  EXPECT_EQ(ringing->status, StatusCode(180));
  ASSERT_TRUE(ringing->dialog);
  const auto* ok = first_event<endpoint_event::Established>(host);
  EXPECT_EQ(ok->dialog, *ringing->dialog);
  EXPECT_EQ(inside(ep).dialog(ok->dialog)->state, DialogState::Confirmed);

  ASSERT_TRUE(ep.acknowledge(ok->dialog, nullptr, host.now()));
  // SIPp sends its 200 once more after the ACK; the same ACK answers it.
  ASSERT_TRUE(host.run_until([&] { return host.sent_with("ACK ").size() >= 2; }, std::chrono::seconds(10)));
  const std::vector<size_t> acks = host.sent_with("ACK ");
  for (size_t again : acks) EXPECT_EQ(host.sent_text(again), host.sent_text(acks[0]));
  EXPECT_EQ(ep.counters().requests_retransmitted, acks.size() - 1);
  // A 200 that SIPp repeats before our ACK reaches it raises Established
  // again; once acknowledged a repeat raises nothing.
  size_t established = 0;
  for (const auto& e : host.events()) established += e.get<endpoint_event::Established>() != nullptr;
  EXPECT_GE(established, 1u);
  EXPECT_EQ(sipp.wait(5000), 0);
}

TEST(Sipp, SilentFarEndTimesTheInviteOut) {
  if (!Sipp::available()) GTEST_SKIP() << "sipp is not installed";
  // T1 of 100 ms: Timer B at 6.4 s.
  Endpoint ep = endpoint(Duration::from_millis(100));
  EndpointHost host(ep);
  Sipp sipp(kSilent, free_udp_port());
  ASSERT_TRUE(sipp.started());
  ASSERT_TRUE(sipp.wait_ready()) << sipp.output();
  uint16_t port = sipp.port();
  Hop hop{*SocketAddress::parse("127.0.0.1:" + std::to_string(port)), std::nullopt, 1, Transport::Udp};
  Instant sent = host.now();
  auto invite = inside(ep).start_invite(invite_to(port, host.local(), "z9hG4bKloop2"), hop, sent);
  ASSERT_TRUE(invite);
  ASSERT_TRUE(
      host.run_until([&] { return first_event<endpoint_event::Failed>(host) != nullptr; }, std::chrono::seconds(10)));
  Duration took = host.now() - sent;
  EXPECT_GE(took, Duration::from_millis(6400));
  EXPECT_LT(took, Duration::from_millis(7400));
  const auto* failed = first_event<endpoint_event::Failed>(host);
  EXPECT_EQ(failed->reason, RequestFailure::Timeout);
  EXPECT_FALSE(failed->status);
  // The first copy and six retransmissions, at 0.1, 0.3, 0.7, 1.5, 3.1 and 6.3
  // s.
  EXPECT_EQ(host.sent().size(), 7u);
  EXPECT_EQ(ep.counters().transactions_timed_out, 1u);
}

}  // namespace
}  // namespace tovrek::core
