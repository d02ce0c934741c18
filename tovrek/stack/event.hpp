#pragma once
// What a stack has to tell its host, one event at a time from
// Stack::poll_event: by the ids of the agent and the engine, never by the
// host's handles. The stack has already acted on each (a call's media on
// the agent's events, a network test on its probe's answer); what is left
// is for the host to learn.
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "tovrek-base/net.hpp"
#include "tovrek-ua/agent/event.hpp"
#include "tovrek/engine/guarded.hpp"
#include "tovrek/engine/nat_mappings.hpp"
#include "tovrek/engine/network_side.hpp"
#include "tovrek/engine/turn_relays.hpp"
#include "tovrek/session/media_event.hpp"
#include "tovrek/stack/transport_failures.hpp"

namespace tovrek::stack {

// The first poll of the stack's life.
struct Started {};

// A close or failure the host reported for one of its transports.
struct TransportFailed {
  TransportFailureRecord record;
};

// One media event of a call whose media this stack runs.
struct MediaEvent {
  uint32_t call = 0;
  engine::MediaEvent event;
  // The call's media session, on a start while the session exists.
  std::shared_ptr<engine::SharedMediaSession> session;
};

// One event of the user agent, once the calls' media acted on it.
struct AgentEvent {
  ua::Event event;
};

// What a STUN mapping or the server list learnt. A mapping of a signalling
// socket names its transport and, when it learnt an address, how many
// accounts moved their Contact to it.
struct NatReport {
  engine::NatEvent report;
  std::optional<uint32_t> signalling_transport;
  uint64_t accounts_moved = 0;
};

// A relay allocated or lost.
struct RelayReport {
  engine::RelayOutcome outcome;
};

// A TURN connection the host is to open or close, with the TURN server's
// address and transport.
struct TurnStream {
  engine::TurnStreamRequest request;
  std::optional<SocketAddress> server;
  std::optional<engine::TurnTransport> transport;
};

struct Event {
  std::variant<Started, TransportFailed, MediaEvent, AgentEvent, NatReport, RelayReport, TurnStream> value;
};

}  // namespace tovrek::stack
