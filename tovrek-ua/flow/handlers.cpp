// Connection flows and keep-alives. Accounts ask for no connection of their
// own yet, so every account is ready on its transport and no flow starts.
#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {

FlowCheck Agent::check_flow(AccountId /*account*/, Instant /*now*/) { return FlowCheck::ready(); }
void Agent::sweep_flows(Instant /*now*/) {}
void Agent::sweep_keepalives(Instant /*now*/) {}

}  // namespace tovrek::ua
