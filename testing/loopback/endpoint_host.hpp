#pragma once
// The SIP endpoint as a loopback host's engine, and a host that drives one.
#include "testing/loopback/driver.hpp"
#include "testing/loopback/host.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"

namespace tovrek::testing {

class EndpointDriver : public EventDriver<core::EndpointEvent> {
 public:
  explicit EndpointDriver(core::Endpoint& endpoint) : endpoint_(endpoint) {}

  bool receive(const core::TransportInput& input, Instant now) override;
  void tick(Instant now) override;
  std::optional<Instant> next_deadline() const override;
  std::optional<core::OutboundMessage> poll_transmit() override;
  void poll_events() override;

 private:
  core::Endpoint& endpoint_;
};

// A loopback host of one endpoint, keeping every event it raised.
using EndpointHost = DrivenHost<EndpointDriver>;

}  // namespace tovrek::testing
