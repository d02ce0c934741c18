// The WebSocket layer's side of the input path. No link is opened yet, so
// every input goes on to the endpoint.
#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {

WebSocketOutcome Agent::websocket_receive(const core::TransportInput& /*input*/, Instant /*now*/) {
  return WebSocketOutcome::not_mine();
}

}  // namespace tovrek::ua
