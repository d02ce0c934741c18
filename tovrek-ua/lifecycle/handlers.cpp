// The lifecycle's and the stream waits' handlers. Nothing suspends or
// waits for a stream transport yet.
#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {

void Agent::recovery_step(Instant /*now*/) {}
void Agent::give_up_held_requests(Instant now) {
  set_stream_wait_deadline(std::nullopt);
  give_up_held_messages();
  give_up_held_publications(now);
}
void Agent::sweep_stream_wait(Instant /*now*/) {}

}  // namespace tovrek::ua
