// The registration usage's handlers that the input path calls. No REGISTER
// is built yet: they send nothing and change nothing.
#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {

Result<void, Error> Agent::send_register(AccountId /*account*/, bool /*remove*/, Instant /*now*/) { return {}; }

void Agent::register_send_failed(AccountId /*account*/, const Error& /*error*/, Instant /*now*/) {}

Result<void, Error> Agent::refresh_binding(AccountId /*account*/, Instant /*now*/) { return {}; }

}  // namespace tovrek::ua
