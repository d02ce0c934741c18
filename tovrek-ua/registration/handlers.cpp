// The registration usage's handlers. No REGISTER is built yet: they send
// nothing, change nothing and take no event.
#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {

Result<void, Error> Agent::send_register(AccountId /*account*/, bool /*remove*/, Instant /*now*/) { return {}; }

void Agent::register_send_failed(AccountId /*account*/, const Error& /*error*/, Instant /*now*/) {}

Result<void, Error> Agent::refresh_binding(AccountId /*account*/, Instant /*now*/) { return {}; }

Agent::Passed Agent::on_register_response(core::EndpointEvent event, Instant /*now*/) { return event; }

Agent::Passed Agent::settle_probe_or_challenge(core::EndpointEvent event, Instant /*now*/) { return event; }

void Agent::sweep_registration_failures(Instant /*now*/) {}
void Agent::sweep_declined_challenges(Instant /*now*/) {}
void Agent::sweep_reregistrations(Instant /*now*/) {}

}  // namespace tovrek::ua
