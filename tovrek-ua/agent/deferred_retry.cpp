// Requests the endpoint refused for want of a stream transport, tried again
// once one may be open: first every usage's challenge answer that waited
// (registrations, placed INVITEs, a call's other requests, its session
// changes, subscriptions, MESSAGE sends, publications), then the parked
// in-dialog sends in the order they were parked.
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/message/message_usage.hpp"
#include "tovrek-ua/publish/publication_usage.hpp"
#include "tovrek-ua/registration/registration_usage.hpp"
#include "tovrek-ua/subscription/subscription_usage.hpp"

namespace tovrek::ua {

void Agent::retry_deferred_requests(Instant now) {
  // 1. REGISTERs.
  {
    UsageContext ctx = context();
    registrations_.retry_deferred_requests(ctx, now);
  }

  // 2 to 4. Placed INVITEs, a call's other requests and its session
  // changes.
  {
    UsageContext ctx = context();
    calls_.retry_deferred_requests(ctx, now);
  }

  // 5 to 7. Subscriptions, MESSAGE sends and publications, each usage
  // sending its own again.
  {
    UsageContext ctx = context();
    subscriptions_.retry_deferred_requests(ctx, now);
  }
  {
    UsageContext ctx = context();
    messages_.retry_deferred_requests(ctx, now);
  }
  {
    UsageContext ctx = context();
    publications_.retry_deferred_requests(ctx, now);
  }

  // 8. The parked in-dialog sends.
  {
    UsageContext ctx = context();
    calls_.resend_parked_sends(ctx, now);
  }
}

}  // namespace tovrek::ua
