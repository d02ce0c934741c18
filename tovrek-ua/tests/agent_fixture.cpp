/*
 * Builds agents from a constant seed for tests and forwards two calls into an agent's registration
 * usage. Each forwarder takes a fresh context from the agent for its one call, so its caller needs
 * none.
 */
#include "agent_fixture.hpp"

#include "testing/agent_internals.hpp"
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/usage_context.hpp"

namespace tovrek::ua::testing {

Agent agent(const core::EndpointConfig& c) {
  std::array<uint8_t, 32> entropy{};
  entropy[0] = 7;
  // The result is dereferenced unchecked, so the config must be one that create accepts.
  return std::move(*Agent::create(c, ByteSpan(entropy.data(), entropy.size())));
}

Result<void, Error> send_register(Agent& a, AccountId id, bool remove, Instant now) {
  UsageContext ctx = a.context();
  return AgentInternals::registrations(a).send_register(ctx, id, remove, now);
}

void set_registration_timer(Agent& a, AccountId id, std::optional<Instant> at) {
  UsageContext ctx = a.context();
  AgentInternals::registrations(a).set_timer(ctx, id, at);
}

}  // namespace tovrek::ua::testing
