// The pump's registration stage, and the refresh and GRUU reading other
// usages still reach through the agent, handed to the registration usage.
#include <utility>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/registration/registration_usage.hpp"

namespace tovrek::ua {

Result<void, Error> Agent::refresh_binding(AccountId id, Instant now) {
  UsageContext ctx = context();
  return registrations_.refresh_binding(ctx, id, now);
}

const RegistrarInfo* Agent::is_account_server(AccountId id, std::optional<RequestDestination> destination,
                                              Instant now) const {
  return registrations_.is_account_server(accounts_, id, destination, now);
}

Passed Agent::on_register_response(core::EndpointEvent event, Instant now) {
  UsageContext ctx = context();
  return registrations_.on_event(ctx, std::move(event), now);
}

}  // namespace tovrek::ua
