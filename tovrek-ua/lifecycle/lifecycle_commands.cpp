#include "tovrek-ua/lifecycle/lifecycle_commands.hpp"

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/lifecycle/lifecycle_usage.hpp"

namespace tovrek::ua {

void LifecycleCommands::lifecycle_signal(uint8_t signal, Instant now) {
  UsageContext ctx = context();
  usage().signal(ctx, signal, now);
}

SuspendCounts LifecycleCommands::suspending(Instant now) {
  UsageContext ctx = context();
  return usage().suspending(ctx, now);
}

uint8_t LifecycleCommands::network_changed(const LinkState& from, const LinkState& to, Instant now) {
  UsageContext ctx = context();
  return usage().network_changed(ctx, from, to, now);
}

}  // namespace tovrek::ua
