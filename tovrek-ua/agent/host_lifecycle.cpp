// The host's lifecycle commands, handed to the lifecycle usage, and what
// the recovery ladder asks of the usages whose records the agent keeps.
#include <algorithm>
#include <functional>
#include <vector>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/lifecycle/lifecycle_usage.hpp"

namespace tovrek::ua {

void Agent::lifecycle_signal(uint8_t signal, Instant now) {
  UsageContext ctx = context();
  lifecycle_.signal(ctx, signal, now);
}

SuspendCounts Agent::suspending(Instant now) {
  UsageContext ctx = context();
  return lifecycle_.suspending(ctx, now);
}

uint8_t Agent::network_changed(const LinkState& from, const LinkState& to, Instant now) {
  UsageContext ctx = context();
  return lifecycle_.network_changed(ctx, from, to, now);
}

void Agent::recovery_ended_by_register() {
  UsageContext ctx = context();
  lifecycle_.recovery_ended_by_register(ctx);
}

bool Agent::call_follows_address_change(CallHandle call) const { return calls_.follows_address_change(call); }

}  // namespace tovrek::ua
