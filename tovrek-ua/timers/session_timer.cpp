// The session timer's refresh. No call negotiates a session timer yet.
#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {

void SessionTimer::on_tick(Agent& /*agent*/, CallHandle /*call*/, Instant /*now*/) {}

}  // namespace tovrek::ua
