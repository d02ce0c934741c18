#pragma once
// What a loopback host drives: an engine that owns no socket and no clock
// (the SIP endpoint, the user agent). The host hands it what its sockets
// read, runs its timers and sends what it queued; the engine's events stay
// with the driver, which knows their type.
#include <optional>
#include <vector>

#include "tovrek-base/time.hpp"
#include "tovrek-core/transaction/hop.hpp"
#include "tovrek-core/endpoint/transport_input.hpp"

namespace tovrek::testing {

class Driver {
 public:
  virtual ~Driver() = default;
  // A report of a transport (bound, a datagram, stream bytes, closed);
  // false when the engine refused it.
  virtual bool receive(const core::TransportInput& input, Instant now) = 0;
  virtual void tick(Instant now) = 0;
  virtual std::optional<Instant> next_deadline() const = 0;
  virtual std::optional<core::OutboundMessage> poll_transmit() = 0;
  // Takes every event the engine has queued into the driver's record.
  virtual void poll_events() = 0;
};

// A driver that keeps its engine's events, in order.
template <class Event>
class EventDriver : public Driver {
 public:
  const std::vector<Event>& events() const { return events_; }

 protected:
  std::vector<Event> events_;
};

}  // namespace tovrek::testing
