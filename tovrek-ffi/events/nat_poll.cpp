/*
 * Turns NAT reports and TURN stream requests into entries ready for the outbox. Reports about STUN
 * servers are handed to stun_server_event, and the rest become mapping events built here. Each
 * builder first collects its texts in an array, lets own_slices join them in the entry's one
 * buffer, and then points the event at the slices, so a part left empty reaches the host as null
 * with length 0.
 */
#include "tovrek-ffi/events/nat_poll.hpp"

#include <array>
#include <string>
#include <variant>

#include "tovrek-ffi/events/event_numbers.hpp"
#include "tovrek-ffi/events/poll_event_builders.hpp"
#include "tovrek-ffi/nat/stack_nat.hpp"

namespace tovrek::ffi {
namespace {

OutboxEntry nat_mapping_event(TovrekHandle handle, const stack::NatReport& report) {
  OutboxEntry entry;
  entry.event = poll_step_event(handle, TOVREK_EVENT_KIND_NAT_MAPPING);
  TovrekNatEvent& e = entry.event.payload.nat;
  std::array<std::string, 3> parts;  // local, mapped, previous
  SocketAddress socket;
  // Stays empty for an unanswered socket, which leaves the mapped text null and the account count
  // untouched below.
  std::optional<SocketAddress> learned;
  if (const auto* mapped = std::get_if<engine::NatEvent::Mapped>(&report.report.value)) {
    e.mapping = TOVREK_NAT_MAPPING_LEARNED;
    socket = mapped->socket;
    learned = mapped->mapped;
  } else if (const auto* moved = std::get_if<engine::NatEvent::Moved>(&report.report.value)) {
    e.mapping = TOVREK_NAT_MAPPING_MOVED;
    socket = moved->socket;
    learned = moved->mapped;
    // Only a move has an earlier address to tell, so for the other outcomes this part stays empty.
    parts[2] = to_string(moved->previous);
  } else if (const auto* silent = std::get_if<engine::NatEvent::Unanswered>(&report.report.value)) {
    e.mapping = TOVREK_NAT_MAPPING_UNANSWERED;
    socket = silent->socket;
  }
  parts[0] = to_string(socket);
  if (learned) parts[1] = to_string(*learned);
  if (report.signalling_transport) {
    e.signalling = 1;
    e.transport = *report.signalling_transport;
    // The count is clamped to 32 bits instead of wrapping, and is told only along with a learned
    // address.
    if (learned) e.accounts = saturating_u32(report.accounts_moved);
  }
  auto slices = own_slices(entry, parts);
  set_event_text(e.local, e.local_len, slices[0]);
  set_event_text(e.mapped, e.mapped_len, slices[1]);
  set_event_text(e.previous, e.previous_len, slices[2]);
  return entry;
}

}  // namespace

OutboxEntry nat_report_entry(TovrekHandle handle, const stack::NatReport& report) {
  // Both server reports must be picked out before the fallback: nat_mapping_event knows neither,
  // and would return a mapping event with no outcome or socket set.
  if (const auto* changed = std::get_if<engine::NatEvent::ServerChanged>(&report.report.value))
    return stun_server_event(handle, TOVREK_STUN_SERVER_STATE_CHANGED, changed->server, changed->previous);
  if (const auto* failed = std::get_if<engine::NatEvent::AllServersFailed>(&report.report.value))
    return stun_server_event(handle, TOVREK_STUN_SERVER_STATE_ALL_FAILED, failed->server, std::nullopt);
  return nat_mapping_event(handle, report);
}

OutboxEntry turn_stream_entry(TovrekHandle handle, const stack::TurnStream& stream) {
  OutboxEntry entry;
  entry.event = poll_step_event(handle, TOVREK_EVENT_KIND_TURN_STREAM);
  TovrekTurnStreamEvent& e = entry.event.payload.turn_stream;
  e.state = stream.request.kind == engine::TurnStreamRequest::Kind::Open ? TOVREK_TURN_STREAM_OPEN
                                                                         : TOVREK_TURN_STREAM_CLOSE;
  // 0 stands for a request that names no transport.
  e.protocol = stream.transport ? relay_protocol_of(*stream.transport) : 0;
  std::array<std::string, 2> parts{to_string(stream.request.socket), stream.server ? to_string(*stream.server) : ""};
  auto slices = own_slices(entry, parts);
  set_event_text(e.local, e.local_len, slices[0]);
  set_event_text(e.server, e.server_len, slices[1]);
  return entry;
}

}  // namespace tovrek::ffi
