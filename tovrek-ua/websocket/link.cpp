/*
 * Tells when a link next needs attention, frames SIP messages, queues what the link layer sends by
 * itself and turns a link's end into a transport input.
 */
#include "tovrek-ua/websocket/link.hpp"

#include <string_view>

#include "tovrek-base/text.hpp"

namespace tovrek::ua {

Instant WebSocketLink::deadline() const {
  if (!open()) return handshake_deadline;
  // After a ping at 25 s the pong is due at 35 s and the next ping at 50 s, so 35 s is returned.
  return pong_deadline && *pong_deadline < next_ping ? *pong_deadline : next_ping;
}

void WebSocketState::queue_raw(core::TransportId transport, const SocketAddress& remote, core::Transport protocol,
                               Bytes bytes) {
  frames.push(core::OutboundMessage{remote, std::nullopt, std::make_shared<const Bytes>(std::move(bytes)), transport,
                                    protocol});
}

std::optional<Instant> WebSocketState::next_deadline() const {
  std::optional<Instant> best;
  for (const auto& [transport, link] : links)
    if (Instant at = link.deadline(); !best || at < *best) best = at;
  return best;
}

core::TransportInput link_end_input(core::TransportId transport, LinkEnd end) {
  if (end == LinkEnd::Closed) return core::transport_input::StreamClosed{transport};
  // The enum's number is passed on as the reason, so TimedOut gives 3; renumbering LinkEnd would
  // change what is reported.
  return core::transport_input::Failed{transport, static_cast<core::TransportFailureReason>(end)};
}

Bytes frame_outbound(WebSocketLink& link, ByteSpan message) {
  // An empty message is valid UTF-8 and so goes out as text.
  const bool text = is_utf8(std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
  const auto block = link.random.draw();
  return encode_client_frame(text ? ws_opcode::kText : ws_opcode::kBinary, message,
                             {block[0], block[1], block[2], block[3]});
}

}  // namespace tovrek::ua
