#pragma once
// The WebSocket layer inside the agent as a usage: a link is made when the
// host binds a WS or WSS connection, reads the server's handshake answer,
// unframes what arrives, frames what leaves and pings an idle server.
#include <optional>
#include <string>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-core/endpoint/transport_input.hpp"
#include "tovrek-ua/agent/usage.hpp"
#include "tovrek-ua/websocket/link.hpp"

namespace tovrek::ua {

class WebSocketUsage {
 public:
  // No pump stage, no parked requests, no sweep: the links' deadlines are
  // the tick's step.
  Passed on_event(UsageContext&, core::EndpointEvent event, Instant) { return event; }
  void handle_timeout(UsageContext& ctx, Instant now);
  std::optional<Instant> next_deadline() const { return state_.next_deadline(); }
  void retry_deferred_requests(UsageContext&, Instant) {}
  void sweep(UsageContext&, Instant) {}

  // A transport input offered before the endpoint sees it.
  WebSocketOutcome receive(UsageContext& ctx, const core::TransportInput& input, Instant now);
  // An outbound message on its way out: framed for an open link, held by
  // a handshaking one (then none), else unchanged.
  std::optional<core::OutboundMessage> through_link(core::OutboundMessage message);
  // The layer's own frames, oldest first.
  std::optional<core::OutboundMessage> pop_frame() { return state_.frames.pop(); }
  // The server's .invalid name of the transport's link; none without one.
  const std::string* host_name(core::TransportId transport) const;
  // The link went: its failure note stays for the host.
  void link_ended(core::TransportId transport, LinkEnd end, std::string text);

  const std::map<core::TransportId, WebSocketLink>& links() const { return state_.links; }
  const Table<core::TransportId, LinkFailure>& failures() const { return state_.failures; }
  // The whole state, for the agent's key draw and for tests.
  WebSocketState& state() { return state_; }
  const WebSocketState& state() const { return state_; }

 private:
  void bind(UsageContext& ctx, const core::transport_input::Bound& bound, Instant now);
  Result<void, core::InputError> stream(UsageContext& ctx, core::TransportId transport, ByteSpan bytes, Instant now);
  Result<void, core::InputError> decode(UsageContext& ctx, core::TransportId transport, Instant now);

  WebSocketState state_;
};

}  // namespace tovrek::ua
