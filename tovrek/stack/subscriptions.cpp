// Subscriptions to any event package and what their notifiers told them.
// The subscription itself (refreshes, NOTIFY handling, retries, forks) is
// the agent's.
#include <utility>

#include "tovrek/stack/stack.hpp"

namespace tovrek::stack {

Result<ua::SubscriptionHandle, ua::Error> Stack::subscribe(ua::AccountId id, ua::SubscribeRequest request,
                                                           Instant now) {
  return agent_.subscribe(id, std::move(request), now);
}

Result<void, ua::Error> Stack::end_subscription(ua::SubscriptionHandle id, Instant now) {
  return agent_.end_subscription(id, now);
}

uint8_t Stack::subscription_state(ua::SubscriptionHandle id) const { return agent_.subscription_state(id); }

const std::vector<ua::WatchedDialog>* Stack::subscription_dialogs(ua::SubscriptionHandle id) const {
  return agent_.subscription_dialogs(id);
}

const ua::HeldConference* Stack::subscription_conference(ua::SubscriptionHandle id) const {
  return agent_.subscription_conference(id);
}

std::optional<ua::DialogPhase> Stack::subscription_lamp(std::span<const ua::WatchedDialog> dialogs) {
  return ua::Agent::subscription_lamp(dialogs);
}

}  // namespace tovrek::stack
