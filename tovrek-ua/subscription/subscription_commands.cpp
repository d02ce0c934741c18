#include "tovrek-ua/subscription/subscription_commands.hpp"

#include <utility>

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/subscription/subscription_usage.hpp"

namespace tovrek::ua {

Result<SubscriptionHandle, Error> SubscriptionCommands::subscribe(AccountId account, SubscribeRequest request,
                                                                  Instant now) {
  UsageContext ctx = context();
  return usage().subscribe(ctx, account, std::move(request), now);
}

Result<void, Error> SubscriptionCommands::end_subscription(SubscriptionHandle subscription, Instant now) {
  UsageContext ctx = context();
  return usage().end_subscription(ctx, subscription, now);
}

uint8_t SubscriptionCommands::subscription_state(SubscriptionHandle subscription) const {
  return usage().subscription_state(subscription);
}

const std::vector<WatchedDialog>* SubscriptionCommands::subscription_dialogs(SubscriptionHandle subscription) const {
  return usage().subscription_dialogs(subscription);
}

const HeldConference* SubscriptionCommands::subscription_conference(SubscriptionHandle subscription) const {
  return usage().subscription_conference(subscription);
}

}  // namespace tovrek::ua
