// The event pump. Until the usages take their events, every endpoint event
// reaches the final stage: the transport and overload reports become agent
// events of their own, everything else goes up unclaimed.
#include <variant>

#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {
namespace {

namespace ee = core::endpoint_event;

Event final_event(core::EndpointEvent e) {
  if (const auto* r = e.get<ee::ResolveNeeded>()) return event::ResolveNeeded{r->dialog, r->host, r->port, r->protocol};
  if (const auto* f = e.get<ee::FlowFailed>()) return event::FlowFailed{f->transport};
  if (const auto* o = e.get<ee::Overloaded>()) return event::Overloaded{o->refused};
  if (const auto* t = e.get<ee::TransportWanted>())
    return event::TransportWanted{t->protocol, t->destination, t->request_bytes, t->limit_bytes};
  return event::Unclaimed{std::move(e)};
}

}  // namespace

void Agent::drive(Instant /*now*/) {
  while (auto e = endpoint_.poll_event()) {
    if (const auto* t = e->get<ee::TransportWanted>()) last_transport_wanted_ = {t->request_bytes, t->limit_bytes};
    push_event(final_event(std::move(*e)));
  }
}

}  // namespace tovrek::ua
