// What the agent hands the host to send, oldest first from each queue: the
// WebSocket layer's own frames, then the endpoint's SIP messages, then UDP
// keep-alives.
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/agent_parts.hpp"
#include "tovrek-ua/keepalive/keepalive_usage.hpp"
#include "tovrek-ua/websocket/websocket_usage.hpp"

namespace tovrek::ua {

std::optional<core::OutboundMessage> Agent::poll_transmit() {
  for (;;) {
    if (auto frame = websocket_.pop_frame()) return frame;
    auto message = endpoint_.poll_transmit();
    if (!message) message = keepalives_.pop_datagram();
    if (!message) return std::nullopt;
    // A handshaking link keeps the message: look for the next one.
    if (auto out = websocket_.through_link(std::move(*message))) return out;
  }
}

}  // namespace tovrek::ua
