#include "testing/loopback/agent_host.hpp"

namespace tovrek::testing {

bool AgentDriver::receive(const core::TransportInput& input, Instant now) {
  return agent_.receive(input, now).has_value();
}

void AgentDriver::tick(Instant now) {
  agent_.handle_timeout(now);
}

std::optional<Instant> AgentDriver::next_deadline() const { return agent_.next_deadline(); }

std::optional<core::OutboundMessage> AgentDriver::poll_transmit() { return agent_.poll_transmit(); }

void AgentDriver::poll_events() {
  while (auto e = agent_.pop_event()) events_.push_back(std::move(*e));
}

core::EndpointConfig unhurried_endpoint() {
  core::EndpointConfig config;
  config.timers.t1 = Duration::from_secs(4);
  config.timers.t2 = Duration::from_secs(8);
  return config;
}

}  // namespace tovrek::testing
