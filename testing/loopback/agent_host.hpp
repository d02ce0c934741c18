#pragma once
// The user agent as a loopback host's engine, and a host that drives one.
#include <vector>

#include "testing/loopback/driver.hpp"
#include "testing/loopback/host.hpp"
#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::testing {

// Hands the host's input to the agent's one input entry, ticks the agent
// and sends what it hands out.
class AgentDriver : public EventDriver<ua::Event> {
 public:
  explicit AgentDriver(ua::Agent& agent) : agent_(agent) {}

  bool receive(const core::TransportInput& input, Instant now) override;
  void tick(Instant now) override;
  std::optional<Instant> next_deadline() const override;
  std::optional<core::OutboundMessage> poll_transmit() override;
  void poll_events() override;

 private:
  ua::Agent& agent_;
};

// A loopback host of one agent, keeping every event it raised.
using AgentHost = DrivenHost<AgentDriver>;

// Endpoint settings for talking to a scripted peer on a loaded machine: UDP
// retransmission starts after 4 s instead of 500 ms, so a peer slow to
// answer still sees each request once and its script holds.
core::EndpointConfig unhurried_endpoint();

// The first endpoint event of that kind the host saw reported unclaimed.
template <class T>
const T* first_unclaimed(const AgentHost& host) {
  for (const ua::Event& e : host.events())
    if (const auto* u = e.get<ua::event::Unclaimed>())
      if (const T* t = u->event.get<T>()) return t;
  return nullptr;
}

// Every event of that kind the host saw, in order.
template <class T>
std::vector<T> events_of(const AgentHost& host) {
  std::vector<T> out;
  for (const ua::Event& e : host.events())
    if (const T* t = e.get<T>()) out.push_back(*t);
  return out;
}

}  // namespace tovrek::testing
