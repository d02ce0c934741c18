// What the event conversion reads back of a subscription. The
// subscription itself (refreshes, NOTIFY handling, retries, forks) is the
// agent's, commanded through its view.
#include "tovrek-ua/subscription/subscription_commands.hpp"
#include "tovrek/stack/stack.hpp"

namespace tovrek::stack {

uint8_t Stack::subscription_state(ua::SubscriptionHandle id) {
  return subscription_commands().subscription_state(id);
}

const ua::HeldConference* Stack::subscription_conference(ua::SubscriptionHandle id) {
  return subscription_commands().subscription_conference(id);
}

}  // namespace tovrek::stack
