#include "tovrek-ua/lifecycle/lifecycle_commands.hpp"

#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {

LifecycleCommands Agent::lifecycle_commands() { return LifecycleCommands(lifecycle(), context()); }

void LifecycleCommands::lifecycle_signal(uint8_t signal, Instant now) { usage().signal(ctx(), signal, now); }

SuspendCounts LifecycleCommands::suspending(Instant now) { return usage().suspending(ctx(), now); }

uint8_t LifecycleCommands::network_changed(const LinkState& from, const LinkState& to, Instant now) {
  return usage().network_changed(ctx(), from, to, now);
}

}  // namespace tovrek::ua
