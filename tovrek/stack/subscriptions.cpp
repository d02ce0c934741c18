// What the event conversion reads back of a subscription. The
// subscription itself (refreshes, NOTIFY handling, retries, forks) is the
// agent's, commanded through its view.
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/subscription/subscription_usage.hpp"
#include "tovrek/stack/stack.hpp"

#include "tovrek-ua/subscription/subscription_commands.hpp"

namespace tovrek::stack {

uint8_t Stack::subscription_state(ua::SubscriptionHandle id) const {
  return agent_.subscription_commands().subscription_state(id);
}

const ua::HeldConference* Stack::subscription_conference(ua::SubscriptionHandle id) const {
  return agent_.subscription_commands().subscription_conference(id);
}

}  // namespace tovrek::stack
