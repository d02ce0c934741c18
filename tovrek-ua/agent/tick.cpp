// The agent's timeout step: every timer due at `now`, in a fixed order, then the
// event pump. Each step collects the due ids first and looks each record
// up again before acting, since a handler may remove what a later id names.
#include <vector>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/agent_parts.hpp"
#include "tovrek-ua/announce/announce_usage.hpp"
#include "tovrek-ua/call/call_reoffers.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/flow/flow_usage.hpp"
#include "tovrek-ua/keepalive/keepalive_usage.hpp"
#include "tovrek-ua/lifecycle/lifecycle_usage.hpp"
#include "tovrek-ua/locate/locate_usage.hpp"
#include "tovrek-ua/publish/publication_usage.hpp"
#include "tovrek-ua/registration/registration_usage.hpp"
#include "tovrek-ua/stir/verification_usage.hpp"
#include "tovrek-ua/subscription/subscription_usage.hpp"
#include "tovrek-ua/timers/session_refresh.hpp"
#include "tovrek-ua/transfer/transfer_usage.hpp"
#include "tovrek-ua/websocket/websocket_usage.hpp"

namespace tovrek::ua {
namespace {

bool due(const std::optional<Instant>& at, Instant now) { return at && !(now < *at); }

}  // namespace

void Agent::handle_timeout(Instant now) {
  if (recorder_) recorder_->wake(now);
  endpoint_.process_timers(now);
  {
    UsageContext ctx = context();
    registrations_.handle_timeout(ctx, now);
  }
  {
    UsageContext ctx = context();
    calls_.session_refresh().tick_session_timers(ctx, now);
  }
  {
    UsageContext ctx = context();
    calls_.reoffers().tick_change_retries(ctx, now);
  }
  {
    UsageContext ctx = context();
    subscriptions_.handle_timeout(ctx, now);
  }
  {
    UsageContext ctx = context();
    transfers_.handle_timeout(ctx, now);
  }
  {
    UsageContext ctx = context();
    lifecycle_.handle_timeout(ctx, now);
  }
  {
    UsageContext ctx = context();
    announcements_.handle_timeout(ctx, now);
  }
  {
    UsageContext ctx = context();
    keepalives_.handle_timeout(ctx, now);
  }
  {
    UsageContext ctx = context();
    locations_.handle_timeout(ctx, now);
  }
  {
    UsageContext ctx = context();
    verifications_.handle_timeout(ctx, now);
  }
  {
    UsageContext ctx = context();
    publications_.handle_timeout(ctx, now);
  }
  {
    UsageContext ctx = context();
    connection_flows_.handle_timeout(ctx, now);
  }
  if (due(flows_.stream_wait_deadline, now)) give_up_held_requests(now);
  {
    UsageContext ctx = context();
    websocket_.handle_timeout(ctx, now);
  }
  drive(now);
}

}  // namespace tovrek::ua
