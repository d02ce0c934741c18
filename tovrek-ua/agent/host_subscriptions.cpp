// The call usage's subscription hooks and the pump's subscription stage,
// handed to the subscription usage.
#include <utility>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/subscription/subscription_usage.hpp"

namespace tovrek::ua {

void Agent::resubscribe(SubscriptionHandle subscription, Instant now) {
  UsageContext ctx = context();
  subscriptions_.resubscribe(ctx, subscription, now);
}

Passed Agent::on_subscription_event(core::EndpointEvent event, Instant now) {
  UsageContext ctx = context();
  return subscriptions_.on_event(ctx, std::move(event), now);
}

}  // namespace tovrek::ua
