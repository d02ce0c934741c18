// The host's registration commands, the pump's registration stage and the
// hooks other usages reach the bindings by, handed to the registration
// usage.
#include <utility>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/registration/registration_usage.hpp"

namespace tovrek::ua {

Result<void, Error> Agent::register_account(AccountId id, Instant now) {
  UsageContext ctx = context();
  return registrations_.register_account(ctx, id, now);
}

Result<void, Error> Agent::unregister(AccountId id, Instant now) {
  UsageContext ctx = context();
  return registrations_.unregister(ctx, id, now);
}

Result<void, Error> Agent::retarget(AccountId id, SocketAddress address, Instant now) {
  UsageContext ctx = context();
  return registrations_.retarget(ctx, id, address, now);
}

Result<void, Error> Agent::refresh_binding(AccountId id, Instant now) {
  UsageContext ctx = context();
  return registrations_.refresh_binding(ctx, id, now);
}

std::optional<Duration> Agent::time_to_ready(AccountId id) const { return registrations_.time_to_ready(accounts_, id); }

std::optional<PushEcho> Agent::push_echo(AccountId id) const { return registrations_.push_echo(accounts_, id); }

void Agent::cold_start(Instant now) { registrations_.cold_start(now); }

uint8_t Agent::registration_state(AccountId id) const { return registrations_.state(id); }

std::optional<Bytes> Agent::freeze(AccountId id, Instant now) const {
  return registrations_.freeze(accounts_, id, now);
}

Result<void, SnapshotError> Agent::thaw(AccountId id, ByteSpan snapshot, Duration elapsed, Instant now) {
  UsageContext ctx = context();
  return registrations_.thaw(ctx, id, snapshot, elapsed, now);
}

const RegistrarInfo* Agent::is_account_server(AccountId id, std::optional<RequestDestination> destination,
                                              Instant now) const {
  return registrations_.is_account_server(accounts_, id, destination, now);
}

void Agent::reregister_on_new_target(AccountId id, Instant now) {
  UsageContext ctx = context();
  registrations_.reregister_on_new_target(ctx, id, now);
}

Passed Agent::on_register_response(core::EndpointEvent event, Instant now) {
  UsageContext ctx = context();
  return registrations_.on_event(ctx, std::move(event), now);
}

}  // namespace tovrek::ua
