// The host's location commands and the agent's entries into the locate
// usage.
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/lifecycle/lifecycle_usage.hpp"
#include "tovrek-ua/locate/locate_usage.hpp"

namespace tovrek::ua {

// Hands address lookups to locations_ and, when an answer completes something, tells lifecycle_
// and pumps the agent.
void Agent::start_locate(AccountId id, Instant now) {
  UsageContext ctx = context();
  locations_.start(ctx, id, now);
}

Result<void, Error> Agent::looked_up(AccountId id, std::string_view name, const core::DnsAnswer& answer,
                                     Instant now) {
  UsageContext ctx = context();
  auto taken = locations_.looked_up(ctx, id, name, answer, now);
  if (!taken) return make_unexpected(std::move(taken.error()));
  // False is a success with nothing further to do, so neither the lifecycle usage nor the pump
  // runs.
  if (!*taken) return {};
  // This comes before drive, so endpoint events it raises are handled before the host gets its
  // result.
  lifecycle_.addresses_arrived(ctx, now);
  drive(now);
  return {};
}

}  // namespace tovrek::ua
