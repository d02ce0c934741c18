// The registration usage's handlers not built yet: a binding refresh asked
// by the host sends nothing.
#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {

Result<void, Error> Agent::refresh_binding(AccountId /*account*/, Instant /*now*/) { return {}; }

Agent::Passed Agent::settle_probe_or_challenge(core::EndpointEvent event, Instant /*now*/) { return event; }

void Agent::sweep_declined_challenges(Instant /*now*/) {}

}  // namespace tovrek::ua
