// SIP across the host's transports: what it binds, closes and reports
// failed, the datagrams and stream bytes it reads, the next message out
// (one the host had no room for waits, first in line), how a WebSocket link
// failed, and the accounts moved onto a signalling socket's mapping.
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "tovrek-core/endpoint/transport_input.hpp"
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/flow/flow_usage.hpp"
#include "tovrek-ua/websocket/link.hpp"
#include "tovrek/engine/engine.hpp"
#include "tovrek/engine/sip_trace.hpp"
#include "tovrek/stack/stack.hpp"

namespace tovrek::stack {

// An unbound number gives nullopt, which receive_stream and stream_closed turn into
// UnknownTransport, while transport_failed goes on to ask whether the agent still has a use for
// the report.
std::optional<core::Transport> Stack::transport_protocol(uint32_t transport) const {
  auto found = transports_.find(transport);
  if (found == transports_.end()) return std::nullopt;
  return found->second;
}

// Offers the datagram to the NAT side first and to the agent only if it is not taken there. A
// taken datagram counts as success and never reaches the SIP trace.
Result<void, ReceiveError> Stack::receive_datagram(uint32_t transport, const SocketAddress& from,
                                                   std::optional<SocketAddress> to, ByteSpan bytes, Instant now) {
  if (!transports_.contains(transport)) return make_unexpected(ReceiveError(UnknownTransport{transport}));
  SocketAddress arrived_on = to.value_or(own_address_);
  if (nat_) {
    // A signalling socket recorded for this transport overrides both the caller's `to` and the
    // main address, so the NAT side is asked about the socket it knows. A number has at most one
    // socket, so the loop needs no break.
    for (const auto& [socket, number] : nat_->signalling_sockets)
      if (number == transport) arrived_on = socket;
    if (nat_takes_datagram(arrived_on, from, bytes, now)) return {};
  }
  // Traced before the agent parses it, so a datagram the agent refuses still shows in the log.
  if (engine_.log) engine::trace_sip_message(*engine_.log, engine::TraceDirection::Received, from, bytes, now);
  core::transport_input::Datagram input{from, arrived_on, bytes, transport};
  auto received = agent_.receive(core::TransportInput(input), now);
  if (!received) return make_unexpected(ReceiveError(received.error()));
  return {};
}

Result<void, ReceiveError> Stack::receive_stream(uint32_t transport, ByteSpan bytes, Instant now) {
  std::optional<core::Transport> protocol = transport_protocol(transport);
  if (!protocol) return make_unexpected(ReceiveError(UnknownTransport{transport}));
  core::Endpoint& endpoint = agent_.endpoint();
  // Set on every call, so a changed log level takes effect with the next bytes. The loop below
  // dereferences the log unchecked and relies on capture being off when there is no log.
  endpoint.capture_stream_messages(engine_.log && engine::log_level_enabled(*engine_.log, engine::kLogTrace));
  core::transport_input::StreamBytes input{bytes, transport};
  auto received = agent_.receive(core::TransportInput(input), now);
  // Drained before the result is looked at, so messages captured ahead of an error in the same
  // bytes are still traced.
  for (const core::CapturedMessage& captured : endpoint.take_stream_messages()) {
    if (captured.remote) {
      engine::trace_sip_message(*engine_.log, engine::TraceDirection::Received, *captured.remote,
                                ByteSpan(*captured.bytes), now);
    } else {
      engine::trace_sip_stream(*engine_.log, engine::TraceDirection::Received, ByteSpan(*captured.bytes), now);
    }
  }
  if (received) return {};
  // Only a plain stream loses its framing to something that is not SIP; a
  // WebSocket message that is not SIP was dropped as a datagram's would be,
  // and its link, framed by WebSocket, stays.
  const bool websocket = *protocol == core::Transport::Ws || *protocol == core::Transport::Wss;
  // The failure is queued for the next poll_events as well as returned to the caller; any other
  // error is only returned.
  if (received.error().kind == core::InputError::Kind::Malformed && !websocket) {
    transport_failures_.push_back(TransportFailureRecord{
        .detail = fmt::format("the stream carried something no message starts with: {}",
                              to_string(received.error().parse)),
        .tls = 0,
        .error = 0,
        .transport = transport,
        .protocol = protocol_number(*protocol),
    });
  }
  return make_unexpected(ReceiveError(received.error()));
}

// Holds one message until transmit_sent releases it, so repeated calls return the same one and a
// full socket loses nothing. Signalling STUN goes ahead of SIP, but does not displace a message
// already held. The pointer is into the held message and ends with it.
const core::OutboundMessage* Stack::poll_transmit() {
  if (!held_transmit_) held_transmit_ = take_signalling_stun();
  if (!held_transmit_) held_transmit_ = agent_.poll_transmit();
  return held_transmit_ ? &*held_transmit_ : nullptr;
}

// Tracing here rather than in poll_transmit logs a message once, even if it was polled three times
// before the host had room. With nothing held the call does nothing.
void Stack::transmit_sent(Instant now) {
  if (!held_transmit_) return;
  if (engine_.log) {
    engine::trace_sip_message(*engine_.log, engine::TraceDirection::Sent, held_transmit_->destination,
                              ByteSpan(*held_transmit_->bytes), now);
  }
  held_transmit_.reset();
}

// The agent hears of the transport first; if it refuses, nothing below is recorded and the stack's
// tables stay as they were.
Result<void, core::InputError> Stack::bind_transport(uint32_t transport, core::Transport protocol,
                                                     const SocketAddress& local, std::optional<SocketAddress> remote,
                                                     Instant now) {
  core::transport_input::Bound bound{local, remote, transport, protocol};
  auto received = agent_.receive(core::TransportInput(bound), now);
  if (!received) return make_unexpected(received.error());
  transports_.emplace(transport, protocol);
  // A number bound again without a remote must lose its earlier mark, because transport_failed
  // treats connected transports differently.
  if (remote)
    connected_transports_.insert(transport);
  else
    connected_transports_.erase(transport);
  // Kept as the arrival address for datagrams that come without one of their own.
  if (transport == kMainTransport) own_address_ = local;
  bind_signalling_socket(transport, protocol, local, now);
  return {};
}

// The report is queued for the next poll only once the agent has accepted the close. Its protocol
// is filled in from the bound transport, whatever the caller put there.
Result<void, ReceiveError> Stack::stream_closed(TransportFailureRecord report, Instant now) {
  std::optional<core::Transport> protocol = transport_protocol(report.transport);
  if (!protocol) return make_unexpected(ReceiveError(UnknownTransport{report.transport}));
  core::transport_input::StreamClosed closed{report.transport};
  auto received = agent_.receive(core::TransportInput(closed), now);
  if (!received) return make_unexpected(ReceiveError(received.error()));
  report.protocol = protocol_number(*protocol);
  transport_failures_.push_back(std::move(report));
  return {};
}

Result<void, ReceiveError> Stack::transport_failed(TransportFailureRecord report, core::TransportFailureReason reason,
                                                   Instant now) {
  // Stays 0 in the report when the number is not bound, as there is no protocol to name.
  report.protocol = 0;
  if (std::optional<core::Transport> protocol = transport_protocol(report.transport)) {
    const bool connected = connected_transports_.contains(report.transport);
    core::transport_input::Failed failed{report.transport, reason};
    auto received = agent_.receive(core::TransportInput(failed), now);
    if (!received) return make_unexpected(ReceiveError(received.error()));
    // Asked after the agent has taken the failure, so it reflects what is still in flight then. A
    // connected transport's failure stops at the input above and does not reach the agent-wide
    // call.
    if (agent_.has_requests_in_flight() && !connected) agent_.transport_failed(now);
    report.protocol = protocol_number(*protocol);
  } else {
    const bool waiting = agent_.has_requests_in_flight();
    // An unbound number is refused only when no request is in flight and flows_started_none()
    // holds. With one request in flight, the report is passed on and queued for the host.
    if (!waiting && agent_.flows_started_none()) {
      return make_unexpected(ReceiveError(UnknownTransport{report.transport}));
    }
    if (waiting) agent_.transport_failed(now);
  }
  transport_failures_.push_back(std::move(report));
  return {};
}

void Stack::resolved(core::DialogHandle dialog, std::span<const SocketAddress> addresses,
                     std::optional<core::Transport> transport) {
  agent_.endpoint().resolved(dialog, addresses, transport);
}

uint32_t Stack::apply_signalling_mapping(uint32_t transport, const SocketAddress& from, const SocketAddress& to,
                                         Instant now) {
  const uint64_t moved = agent_.apply_signalling_mapping(transport, from, to, now);
  // Clamped rather than just cast: 4294967296 moved would otherwise wrap to 0 and read as nothing
  // moved.
  return static_cast<uint32_t>(std::min<uint64_t>(moved, std::numeric_limits<uint32_t>::max()));
}

// Null means no failure is recorded for that transport, whether or not the number is bound.
const ua::LinkFailure* Stack::link_failure(uint32_t transport) const {
  const auto& failures = agent_.link_failures();
  auto recorded = failures.find(transport);
  return recorded == failures.end() ? nullptr : &recorded->second;
}

}  // namespace tovrek::stack
