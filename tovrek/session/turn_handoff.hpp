#pragma once
// A TURN client as it passes between the stack's relays and a call: handed
// to the call's ICE agent with the socket it serves, and given back.
#include <cstdint>

#include "tovrek-base/net.hpp"
#include "tovrek-nat/turn/client.hpp"

namespace tovrek::session {

struct TurnRelayHandoff {
  nat::TurnClient client;
  SocketAddress socket;
  SocketAddress server;
};

// The STUN error code a relay failure stands for (0 when none does).
uint16_t relay_failure_code(const nat::TurnClientError& error);

}  // namespace tovrek::session
