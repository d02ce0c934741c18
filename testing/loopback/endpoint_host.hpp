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

namespace detail {
// Built before the host, which binds its transport through the driver.
struct EndpointDriverHolder {
  explicit EndpointDriverHolder(core::Endpoint& endpoint) : driver(endpoint) {}
  EndpointDriver driver;
};
}  // namespace detail

// A loopback host of one endpoint, keeping every event it raised.
class EndpointHost : private detail::EndpointDriverHolder, public LoopbackHost {
 public:
  explicit EndpointHost(core::Endpoint& endpoint) : EndpointDriverHolder(endpoint), LoopbackHost(driver) {}
  const std::vector<core::EndpointEvent>& events() const { return driver.events(); }
};

}  // namespace tovrek::testing
