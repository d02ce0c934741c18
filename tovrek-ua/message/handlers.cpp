// The MESSAGE usage's handlers. No MESSAGE is taken or sent yet: the
// events are handed back.
#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {

Agent::Passed Agent::on_message_event(core::EndpointEvent event, Instant /*now*/) { return event; }
void Agent::sweep_message_failures(Instant /*now*/) {}

}  // namespace tovrek::ua
