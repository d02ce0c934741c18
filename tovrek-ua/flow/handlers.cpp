// The connection-flow check. Accounts ask for no connection of their own
// yet, so every account is ready on its transport.
#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {

FlowCheck Agent::check_flow(AccountId /*account*/, Instant /*now*/) { return FlowCheck::ready(); }

}  // namespace tovrek::ua
