// The agent's event queue: one first-in first-out queue for every usage.
#include <gtest/gtest.h>

#include "agent_fixture.hpp"
#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {
namespace {

using namespace testing;

TEST(AgentEvents, PoppingAnEmptyQueueGivesNone) {
  Agent a = agent();
  EXPECT_FALSE(a.pop_event());
  EXPECT_FALSE(a.pop_event());
  EXPECT_EQ(a.pending_events(), 0u);
}

// Three kinds raised by turns show that one queue serves them together: 0 gives Registering, 1
// CallForked, 2 FlowFailed, 3 Registering again. Separate queues per kind, drained one after
// another, would fail at the second pop.
TEST(AgentEvents, ABurstAcrossUsagesComesOutInTheOrderRaised) {
  Agent a = agent();
  for (uint32_t i = 0; i < 300; ++i) {
    if (i % 3 == 0) a.push_event(event::Registering{i});
    if (i % 3 == 1) a.push_event(event::CallForked{i, i + 1});
    if (i % 3 == 2) a.push_event(event::FlowFailed{i});
  }
  for (uint32_t i = 0; i < 300; ++i) {
    auto e = a.pop_event();
    // An empty queue must stop the test here, because the lines below dereference the event.
    ASSERT_TRUE(e);
    if (i % 3 == 0) {
      ASSERT_TRUE(e->get<event::Registering>());
      ASSERT_EQ(e->get<event::Registering>()->account, i);
    } else if (i % 3 == 1) {
      ASSERT_TRUE(e->get<event::CallForked>());
      ASSERT_EQ(e->get<event::CallForked>()->sibling, i + 1);
    } else {
      ASSERT_TRUE(e->get<event::FlowFailed>());
      ASSERT_EQ(e->get<event::FlowFailed>()->transport, i);
    }
  }
  EXPECT_FALSE(a.pop_event());
}

// The rows sample the numbering from 0 to 50. Adding or moving a kind so that a listed one shifts
// fails here, as does kind_name() falling out of step with kind().
TEST(AgentEvents, KindsAreNumberedAndNamedInOrder) {
  struct Case {
    Event event;
    size_t kind;
    std::string_view name;
  };
  const std::vector<Case> cases = {
      {event::Registering{1}, 0, "Registering"},
      {event::CallForked{3, 4}, 14, "CallForked"},
      {event::ReferralLapsed{9}, 23, "ReferralLapsed"},
      {event::MessagesWaiting{}, 32, "MessagesWaiting"},
      {event::Lifecycle{}, 40, "Lifecycle"},
      {event::TransportWanted{}, 46, "TransportWanted"},
      {event::Overloaded{2}, 49, "Overloaded"},
      {event::Unclaimed{core::endpoint_event::FlowFailed{5}}, 50, "Unclaimed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.event.kind(), c.kind) << c.name;
    EXPECT_EQ(kind_name(c.event), c.name);
  }
}

// The test gives just the first field, so the 408 has to come from the event's own default.
TEST(AgentEvents, AReferralLapsesWith408) {
  EXPECT_EQ(event::ReferralLapsed{7}.status.code(), 408);
}

}  // namespace
}  // namespace tovrek::ua
