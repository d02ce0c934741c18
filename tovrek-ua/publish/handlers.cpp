// The publication usage's handlers. No PUBLISH is sent yet: the events are
// handed back and the timers' handlers do nothing.
#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {

Agent::Passed Agent::on_publication_event(core::EndpointEvent event, Instant /*now*/) { return event; }
void Agent::publication_refresh(PublicationHandle /*publication*/, Instant /*now*/) {}
void Agent::send_publish(PublicationHandle /*publication*/, Instant /*now*/) {}
void Agent::sweep_publication_failures(Instant /*now*/) {}

}  // namespace tovrek::ua
