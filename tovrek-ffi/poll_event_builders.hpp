#pragma once
// Two kinds the poll step raises itself, built here with the texts their
// entries own: "nat relay" (40) and "stun server" (46).
#include <cstdint>
#include <optional>

#include "tovrek-base/net.hpp"
#include "tovrek-ffi/event_outbox.hpp"
#include "tovrek/engine/turn_relays.hpp"

namespace tovrek::ffi {

// A TURN allocation's outcome. No text carries a credential.
OutboxEntry nat_relay_event(TovrekHandle stack, const engine::RelayOutcome& outcome);

// State 1: `server` is in use now, after `previous`; state 2: every listed
// server failed, `server` the last.
OutboxEntry stun_server_event(TovrekHandle stack, TovrekStunServerState state, const SocketAddress& server,
                              const std::optional<SocketAddress>& previous);

}  // namespace tovrek::ffi
