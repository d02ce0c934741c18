// Server location's handlers. No lookup is asked for yet, so nothing is
// located and no request fails over.
#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {

Agent::Passed Agent::fail_over(core::EndpointEvent event, Instant /*now*/) { return event; }
void Agent::start_locate(AccountId /*account*/, Instant /*now*/) {}
void Agent::sweep_locations(Instant /*now*/) {}

}  // namespace tovrek::ua
