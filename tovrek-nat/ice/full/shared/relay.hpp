#pragma once
// One TURN server used by an ICE agent from one host base: made by gathering
// or adopted from the stack's shared TURN clients.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "tovrek-base/net.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-nat/ice/full/shared/turn_client.hpp"
#include "tovrek-nat/turn/errors.hpp"

namespace tovrek::nat {

enum class RelayState : uint8_t { Created = 0, Allocating = 1, Settled = 2, Released = 3 };

// Why a relay holds no allocation (kept for the path report; set at most once
// per failure, never cleared).
struct RelayOutcome {
  enum class Kind : uint8_t { AllocationRefused, AllocationLost };
  Kind kind = Kind::AllocationRefused;
  TurnClientError error;
  bool operator==(const RelayOutcome&) const = default;
};

struct IceRelay {
  std::optional<size_t> candidate;  // its relayed LocalCandidate
  std::optional<Instant> refresh_at;
  SocketAddress server;
  RelayUserHandle handle;
  size_t base = 0;  // index of the HostBase it is reached from
  std::optional<RelayOutcome> outcome;
  uint16_t relayed_preference = 0;
  uint16_t reflexive_preference = 0;
  RelayState state = RelayState::Created;
};

}  // namespace tovrek::nat
