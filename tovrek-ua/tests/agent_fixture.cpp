#include "agent_fixture.hpp"

#include "testing/agent_internals.hpp"
#include "tovrek-ua/agent/usage_context.hpp"

namespace tovrek::ua::testing {

Result<void, Error> send_register(Agent& a, AccountId id, bool remove, Instant now) {
  UsageContext ctx = a.context();
  return AgentInternals::registrations(a).send_register(ctx, id, remove, now);
}

void set_registration_timer(Agent& a, AccountId id, std::optional<Instant> at) {
  UsageContext ctx = a.context();
  AgentInternals::registrations(a).set_timer(ctx, id, at);
}

}  // namespace tovrek::ua::testing
