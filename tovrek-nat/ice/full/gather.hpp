#pragma once
// One STUN Binding exchange of gathering: a host base asks a STUN server (or,
// as a fallback, a TURN server) for its server-reflexive address, and keeps
// the NAT binding open with later exchanges once the server has answered.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>

#include "tovrek-base/net.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-nat/stun/transaction.hpp"

namespace tovrek::nat {

enum class GatherState : uint8_t { Created = 0, InProgress = 1, Done = 2 };

struct GatherTransaction {
  StunTransaction transaction;
  std::optional<Instant> refresh_at;
  SocketAddress server;
  size_t base = 0;  // index of the HostBase
  uint16_t local_preference = 0;
  bool keepalive = false;  // set once the server has answered
  GatherState state = GatherState::Created;
};

// What running a gathering transaction produced: a timer step or start
// (send the request, nothing, or failure) or what a received datagram did.
using GatherProgress = std::variant<TransactionStep, TransactionOutcome>;

// The retransmission settings of every gathering exchange.
inline constexpr uint32_t kGatherRc = 7;
inline constexpr uint32_t kGatherRm = 16;
inline constexpr Duration kGatherFallbackRto = Duration::from_millis(500);

// The RTO shared by the gathering exchanges: pacing × N, at least 500 ms (also
// when the product overflows), N being the number of exchanges and allocations.
Duration gathering_rto(Duration pacing, uint64_t n);

}  // namespace tovrek::nat
