// The call usage's handlers that the input path calls. No usage holds a
// request for a transport yet, so there is nothing to retry.
#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {

void Agent::retry_held_requests(Instant /*now*/) {}

}  // namespace tovrek::ua
