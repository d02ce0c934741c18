#pragma once
// The engine's network side: the NAT mappings and TURN relays of a stack
// created with STUN, the TURN connections the host holds for them and for
// calls, and the STUN that reached a call's socket before anything there
// could answer it. Touched only with the stack mutex held.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek/engine/nat_mappings.hpp"
#include "tovrek/engine/turn_relays.hpp"
#include "tovrek/session/ice_setup.hpp"

namespace tovrek::engine {

// A connectivity check kept for a call whose media session does not exist yet.
struct EarlyCheck {
  Bytes bytes;
  Instant arrival;
  SocketAddress from;
};

// A TURN connection the host is asked to open or close for a local socket.
struct TurnStreamRequest {
  enum class Kind : uint8_t { Open, Close };
  Kind kind = Kind::Open;
  SocketAddress socket;
  bool operator==(const TurnStreamRequest&) const = default;
};

struct NetworkSide {
  static constexpr size_t kMaxEarlyChecks = 16;

  // Both absent on a stack created without STUN; relays only with a TURN server.
  std::optional<NatMappings> nat;
  std::optional<TurnRelays> turn;
  // Sockets whose stack-level TURN connection is open, and those on which a
  // connection was opened for calls' relays.
  std::set<SocketAddress> stack_turn_open;
  std::set<SocketAddress> call_turn_connections;
  // Stack-level connections that closed before the host reported them open.
  std::deque<SocketAddress> lost_relays;
  std::deque<TurnStreamRequest> turn_requests;
  // By the socket they arrived on, oldest first.
  std::map<SocketAddress, std::deque<EarlyCheck>> early_checks;
  // What the lite responders of calls without a session answer, by call.
  std::map<uint32_t, std::deque<session::LiteAnswer>> lite_answers;

  // None without NAT mappings; the mappings' on a tie with the relays'.
  std::optional<Instant> next_deadline() const;
};

}  // namespace tovrek::engine
