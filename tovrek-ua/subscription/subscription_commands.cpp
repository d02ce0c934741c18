#include "tovrek-ua/subscription/subscription_commands.hpp"

#include <utility>

#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {

SubscriptionCommands Agent::subscription_commands() { return SubscriptionCommands(subscriptions(), context()); }

Result<SubscriptionHandle, Error> SubscriptionCommands::subscribe(AccountId account, SubscribeRequest request,
                                                                  Instant now) {
  return usage().subscribe(ctx(), account, std::move(request), now);
}

Result<void, Error> SubscriptionCommands::end_subscription(SubscriptionHandle subscription, Instant now) {
  return usage().end_subscription(ctx(), subscription, now);
}

uint8_t SubscriptionCommands::subscription_state(SubscriptionHandle subscription) {
  return usage().subscription_state(subscription);
}

const std::vector<WatchedDialog>* SubscriptionCommands::subscription_dialogs(SubscriptionHandle subscription) {
  return usage().subscription_dialogs(subscription);
}

const HeldConference* SubscriptionCommands::subscription_conference(SubscriptionHandle subscription) {
  return usage().subscription_conference(subscription);
}

}  // namespace tovrek::ua
