// The registration usage's handlers not built yet: a binding refresh asked
// by the host sends nothing.
#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {

Result<void, Error> Agent::refresh_binding(AccountId /*account*/, Instant /*now*/) { return {}; }

}  // namespace tovrek::ua
