// The host's subscription commands and the pump's subscription stage,
// handed to the subscription usage.
#include <utility>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/usage_context.hpp"

namespace tovrek::ua {

Result<SubscriptionHandle, Error> Agent::subscribe(AccountId account, SubscribeRequest request, Instant now) {
  UsageContext ctx = context();
  return subscriptions_.subscribe(ctx, account, std::move(request), now);
}

Result<void, Error> Agent::end_subscription(SubscriptionHandle subscription, Instant now) {
  UsageContext ctx = context();
  return subscriptions_.end_subscription(ctx, subscription, now);
}

void Agent::resubscribe(SubscriptionHandle subscription, Instant now) {
  UsageContext ctx = context();
  subscriptions_.resubscribe(ctx, subscription, now);
}

uint8_t Agent::subscription_state(SubscriptionHandle subscription) const {
  return subscriptions_.subscription_state(subscription);
}

const std::vector<WatchedDialog>* Agent::subscription_dialogs(SubscriptionHandle subscription) const {
  return subscriptions_.subscription_dialogs(subscription);
}

const HeldConference* Agent::subscription_conference(SubscriptionHandle subscription) const {
  return subscriptions_.subscription_conference(subscription);
}

std::optional<DialogPhase> Agent::subscription_lamp(std::span<const WatchedDialog> dialogs) {
  return SubscriptionUsage::subscription_lamp(dialogs);
}

Passed Agent::on_subscription_event(core::EndpointEvent event, Instant now) {
  UsageContext ctx = context();
  return subscriptions_.on_event(ctx, std::move(event), now);
}

}  // namespace tovrek::ua
