/*
 * Turns what the engine's network side reports during a poll into outbox entries for the host.
 * raise_nat_events collects the reports, updates which TURN connections count as open, and sends
 * each report to the builder for its kind. Building is not free of effects: a mapping learned for
 * a signalling socket is also applied to the stack on the way.
 */
#include "tovrek-ffi/stack/nat_poll.hpp"

#include <set>
#include <variant>

#include "tovrek-ffi/events/event_numbers.hpp"
#include "tovrek-ffi/events/poll_event_builders.hpp"
#include "tovrek-ffi/stack/api_stack.hpp"
#include "tovrek-ffi/stack/stack_nat.hpp"
#include "tovrek/engine/network_poll.hpp"

namespace tovrek::ffi {
namespace {

// Learned and moved reports carry a mapped address, and only a moved one has a previous address.
// An unanswered one leaves learned empty. The caller must have made sure that the core has a NAT
// side, as it is dereferenced here without a test.
OutboxEntry nat_mapping_event(TovrekHandle handle, StackInner& s, const engine::NatEvent& report, Instant now) {
  OutboxEntry entry;
  entry.event = poll_step_event(handle, TOVREK_EVENT_KIND_NAT_MAPPING);
  TovrekNatEvent& e = entry.event.payload.nat;
  std::array<std::string, 3> parts;  // local, mapped, previous
  SocketAddress socket;
  std::optional<SocketAddress> learned;
  if (const auto* mapped = std::get_if<engine::NatEvent::Mapped>(&report.value)) {
    e.mapping = TOVREK_NAT_MAPPING_LEARNED;
    socket = mapped->socket;
    learned = mapped->mapped;
  } else if (const auto* moved = std::get_if<engine::NatEvent::Moved>(&report.value)) {
    e.mapping = TOVREK_NAT_MAPPING_MOVED;
    socket = moved->socket;
    learned = moved->mapped;
    parts[2] = to_string(moved->previous);
  } else if (const auto* silent = std::get_if<engine::NatEvent::Unanswered>(&report.value)) {
    e.mapping = TOVREK_NAT_MAPPING_UNANSWERED;
    socket = silent->socket;
  }
  parts[0] = to_string(socket);
  if (learned) parts[1] = to_string(*learned);
  // Only a socket that carries signalling gets a transport number. The new mapping is applied to
  // the stack only if there is one, so an unanswered report changes no account.
  if (auto transport = s.core.nat()->signalling_transport(socket)) {
    e.signalling = 1;
    e.transport = *transport;
    if (learned) e.accounts = apply_signalling_mapping(s, *transport, socket, *learned, now);
  }
  // parts ends with this function, so the event's texts are set from the slices made for entry and
  // not from parts.
  auto slices = own_slices(entry, parts);
  set_event_text(e.local, e.local_len, slices[0]);
  set_event_text(e.mapped, e.mapped_len, slices[1]);
  set_event_text(e.previous, e.previous_len, slices[2]);
  return entry;
}

OutboxEntry turn_stream_event(TovrekHandle handle, const StackInner& s, const engine::TurnStreamRequest& request) {
  OutboxEntry entry;
  entry.event = poll_step_event(handle, TOVREK_EVENT_KIND_TURN_STREAM);
  TovrekTurnStreamEvent& e = entry.event.payload.turn_stream;
  e.state = request.kind == engine::TurnStreamRequest::Kind::Open ? TOVREK_TURN_STREAM_OPEN : TOVREK_TURN_STREAM_CLOSE;
  e.protocol = turn_protocol_number(s);
  // The TURN settings are optional, so the server is read only when they are present.
  std::array<std::string, 2> parts{to_string(request.socket),
                                   s.core.engine().network.turn ? to_string(s.core.engine().network.turn->server()) : ""};
  auto slices = own_slices(entry, parts);
  set_event_text(e.local, e.local_len, slices[0]);
  set_event_text(e.server, e.server_len, slices[1]);
  return entry;
}

// The two server reports are picked out first; whatever is left goes to nat_mapping_event, which
// tells the mapping kinds apart.
OutboxEntry nat_report_event(TovrekHandle handle, StackInner& s, const engine::NatEvent& report, Instant now) {
  if (const auto* changed = std::get_if<engine::NatEvent::ServerChanged>(&report.value))
    return stun_server_event(handle, TOVREK_STUN_SERVER_STATE_CHANGED, changed->server, changed->previous);
  if (const auto* failed = std::get_if<engine::NatEvent::AllServersFailed>(&report.value))
    return stun_server_event(handle, TOVREK_STUN_SERVER_STATE_ALL_FAILED, failed->server, std::nullopt);
  return nat_mapping_event(handle, s, report, now);
}

}  // namespace

void raise_nat_events(TovrekHandle handle, StackInner& s, Instant now, std::vector<OutboxEntry>& entries) {
  if (!s.core.nat()) return;
  engine::NetworkSide& network = s.core.engine().network;
  // A copy, taken before the poll because the poll may change the live set. Comparing the two
  // finds the connections that calls have stopped using: with A and B before and B and C after, A
  // is erased from stack_turn_open and C is left alone.
  const std::set<SocketAddress> without_relay = network.call_turn_connections;
  std::vector<engine::NetworkReport> reports = engine::network_poll_reports(s.core.engine());
  // A connection kept for calls that no call uses now is closed: it is no longer open.
  for (const SocketAddress& socket : without_relay)
    if (!network.call_turn_connections.contains(socket)) network.stack_turn_open.erase(socket);
  // Entries are appended in the order of the reports, after whatever the vector already holds. A
  // report of a kind not tested here adds nothing.
  for (const engine::NetworkReport& report : reports) {
    if (const auto* nat = std::get_if<engine::NatEvent>(&report.value))
      entries.push_back(nat_report_event(handle, s, *nat, now));
    else if (const auto* relay = std::get_if<engine::RelayOutcome>(&report.value))
      entries.push_back(nat_relay_event(handle, *relay));
    else if (const auto* stream = std::get_if<engine::TurnStreamRequest>(&report.value))
      entries.push_back(turn_stream_event(handle, s, *stream));
  }
}

}  // namespace tovrek::ffi
