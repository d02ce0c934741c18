// The probe usage as the router reaches it: its pump stage and sweep.
#include <utility>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/probe/probe_usage.hpp"

namespace tovrek::ua {

Agent::Passed Agent::settle_probe_or_challenge(core::EndpointEvent event, Instant now) {
  UsageContext ctx = context();
  return probes_.on_event(ctx, std::move(event), now);
}

void Agent::sweep_declined_challenges(Instant now) {
  UsageContext ctx = context();
  probes_.sweep(ctx, now);
}

}  // namespace tovrek::ua
