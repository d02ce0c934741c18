#include "testing/loopback/endpoint_host.hpp"

namespace tovrek::testing {

bool EndpointDriver::receive(const core::TransportInput& input, Instant now) {
  return endpoint_.receive_message(input, now).has_value();
}

void EndpointDriver::tick(Instant now) { endpoint_.process_timers(now); }

std::optional<Instant> EndpointDriver::next_deadline() const { return endpoint_.next_deadline(); }

std::optional<core::OutboundMessage> EndpointDriver::poll_transmit() { return endpoint_.poll_transmit(); }

void EndpointDriver::poll_events() {
  while (auto e = endpoint_.poll_event()) events_.push_back(std::move(*e));
}

}  // namespace tovrek::testing
