#pragma once
// The network side of one poll: the NAT mappings' and TURN relays' timers
// with what they send, then what the host must learn (NAT events, relay
// outcomes, TURN connections to open or close).
#include <optional>
#include <variant>
#include <vector>

#include "tovrek-base/time.hpp"
#include "tovrek/engine/engine.hpp"

namespace tovrek::engine {

struct NetworkSend {
  std::variant<OutgoingStun, OutgoingTurn> value;
};

struct NetworkReport {
  std::variant<NatEvent, RelayOutcome, TurnStreamRequest> value;
  bool operator==(const NetworkReport&) const = default;
};

// The timers, on a stack with NAT mappings; what they queued, mappings first.
std::vector<NetworkSend> network_poll_timers(NetworkSide& network, Instant now);
// Everything the host must learn, in the order it learns it.
std::vector<NetworkReport> network_poll_reports(Engine& engine);

}  // namespace tovrek::engine
