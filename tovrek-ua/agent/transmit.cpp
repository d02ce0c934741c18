// What the agent hands the host to send, oldest first from each queue: the
// WebSocket layer's own frames, then the endpoint's SIP messages, then UDP
// keep-alives.
#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {

std::optional<core::OutboundMessage> Agent::poll_transmit() {
  if (auto frame = websocket_.frames.pop()) return frame;
  if (auto message = endpoint_.poll_transmit()) return message;
  return keepalives_.queue.pop();
}

}  // namespace tovrek::ua
