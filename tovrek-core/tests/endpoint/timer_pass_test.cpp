#include <gtest/gtest.h>

#include "inbound_fixture.hpp"
#include "tovrek-core/tests/endpoint/endpoint_access.hpp"

namespace tovrek::core {
namespace {

using namespace testing;

TEST(TimerPass, NothingDueChangesOnlyTheTime) {
  Endpoint ep = make_endpoint();
  bind(ep, 2, Transport::Tcp, "192.0.2.1:5060", "192.0.2.9:5080");
  auto deadline = ep.next_deadline();
  ASSERT_TRUE(deadline);
  ep.process_timers(at_ms(1000));
  EXPECT_EQ(inside(ep).now(), at_ms(1000));
  EXPECT_EQ(ep.next_deadline(), deadline);
  EXPECT_TRUE(drain(ep).empty());
  EXPECT_TRUE(drain_events(ep).empty());
}

TEST(TimerPass, KeepalivesRepeatAtEightyToHundredPercent) {
  Endpoint ep = make_endpoint();
  bind(ep, 2, Transport::Tcp, "192.0.2.1:5060", "192.0.2.9:5080");
  Instant last = at_ms(0);
  for (int i = 0; i < 20; ++i) {
    Instant due = *ep.next_deadline();
    EXPECT_GE(due - last, Duration::from_secs(20));
    EXPECT_LE(due - last, Duration::from_secs(25));
    ep.process_timers(due);
    EXPECT_GT(*ep.next_deadline(), due);
    auto out = drain(ep);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(text(out[0]), "\r\n\r\n");
    EXPECT_EQ(out[0].destination, sa("192.0.2.9:5080"));
    EXPECT_FALSE(out[0].source);
    EXPECT_EQ(out[0].protocol, Transport::Tcp);
    // A peer that never answered is never given up on.
    EXPECT_FALSE(inside(ep).transport_record(2)->pong_wait);
    last = due;
  }
  EXPECT_TRUE(drain_events(ep).empty());
  EXPECT_NE(inside(ep).transport_record(2), nullptr);
}

TEST(TimerPass, PeerThatAnsweredBeforeMustAnswerWithinTenSeconds) {
  Endpoint ep = make_endpoint();
  bind(ep, 2, Transport::Tcp, "192.0.2.1:5060", "192.0.2.9:5080");
  Instant first = *ep.next_deadline();
  ep.process_timers(first);
  drain(ep);
  ASSERT_TRUE(stream(ep, 2, "\r\n", first + Duration::from_secs(1)));  // the pong
  EXPECT_TRUE(inside(ep).transport_record(2)->pong_seen);

  Instant second = *ep.next_deadline();
  ep.process_timers(second);
  drain(ep);
  ASSERT_TRUE(inside(ep).transport_record(2)->pong_wait);
  EXPECT_EQ(inside(ep).transport_record(2)->pong_wait->due, second + Duration::from_secs(10));

  // No answer this time.
  ep.process_timers(second + Duration::from_secs(10));
  EXPECT_EQ(inside(ep).transport_record(2), nullptr);
  auto events = drain_events(ep);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_NE(events[0].get<endpoint_event::FlowFailed>(), nullptr);
  EXPECT_EQ(events[0].get<endpoint_event::FlowFailed>()->transport, 2u);
  EXPECT_EQ(stack_reasons(ep), (std::vector<std::string>{"transport.flow.dead", "transport.lost"}));
  EXPECT_FALSE(ep.next_deadline());
}

TEST(TimerPass, AnsweredPingKeepsTheFlow) {
  Endpoint ep = make_endpoint();
  bind(ep, 2, Transport::Tcp, "192.0.2.1:5060", "192.0.2.9:5080");
  inside(ep).transport_record_mut(2)->pong_seen = true;
  Instant due = *ep.next_deadline();
  ep.process_timers(due);
  ASSERT_TRUE(stream(ep, 2, "\r\n", due + Duration::from_secs(2)));
  EXPECT_FALSE(inside(ep).transport_record(2)->pong_wait);
  ep.process_timers(due + Duration::from_secs(11));
  EXPECT_NE(inside(ep).transport_record(2), nullptr);
  EXPECT_TRUE(drain_events(ep).empty());
}

TEST(TimerPass, OwnPingEndsTheHalfPingWait) {
  Endpoint ep = make_endpoint();
  bind(ep, 2, Transport::Tcp, "192.0.2.1:5060", "192.0.2.9:5080");
  ASSERT_TRUE(stream(ep, 2, "\r\n"));  // a pong, perhaps half a ping
  EXPECT_TRUE(inside(ep).transport_record(2)->framer->half_ping());
  ep.process_timers(*ep.next_deadline());
  drain(ep);
  EXPECT_FALSE(inside(ep).transport_record(2)->framer->half_ping());
  // The next CRLF is a pong again, not the end of a ping.
  ASSERT_TRUE(stream(ep, 2, "\r\n", at_ms(30'000)));
  EXPECT_TRUE(drain(ep).empty());
}

}  // namespace
}  // namespace tovrek::core
