/*
 * Builds the relay and STUN server events from a plain poll-step event plus texts the entry owns.
 * Each position in `parts` belongs to one text member, and own_slices returns the slices in that
 * same order, so the two must be changed together.
 */
#include "tovrek-ffi/events/poll_event_builders.hpp"

#include <array>
#include <string>
#include <string_view>

#include "tovrek-ffi/events/event_conversion.hpp"
#include "tovrek-ffi/events/event_numbers.hpp"

namespace tovrek::ffi {

OutboxEntry nat_relay_event(TovrekHandle stack, const engine::RelayOutcome& outcome) {
  OutboxEntry entry;
  entry.event = poll_step_event(stack, TOVREK_EVENT_KIND_NAT_RELAY);
  TovrekNatRelayEvent& r = entry.event.payload.relay;
  std::array<std::string, 4> parts;  // local, relayed, mapped, reason
  if (const auto* allocated = std::get_if<engine::RelayOutcome::Allocated>(&outcome.value)) {
    r.outcome = TOVREK_NAT_RELAY_ALLOCATED;
    parts[0] = to_string(allocated->socket);
    parts[1] = to_string(allocated->relayed);
    // An allocation may come without a mapped address; its part then stays empty and the member
    // null.
    if (allocated->mapped) parts[2] = to_string(*allocated->mapped);
  } else if (const auto* failed = std::get_if<engine::RelayOutcome::Failed>(&outcome.value)) {
    r.outcome = TOVREK_NAT_RELAY_FAILED;
    r.code = session::relay_failure_code(failed->error);
    parts[0] = to_string(failed->socket);
    parts[3] = to_string(failed->error);
  }
  // Joins the parts after all are filled: lengths 14, 17, 0 and 0 give slices starting at 0, 14,
  // 31 and 31, the last two empty.
  auto slices = own_slices(entry, parts);
  set_event_text(r.local, r.local_len, slices[0]);
  set_event_text(r.relayed, r.relayed_len, slices[1]);
  set_event_text(r.mapped, r.mapped_len, slices[2]);
  set_event_text(r.reason, r.reason_len, slices[3]);
  return entry;
}

OutboxEntry stun_server_event(TovrekHandle stack, TovrekStunServerState state, const SocketAddress& server,
                              const std::optional<SocketAddress>& previous) {
  OutboxEntry entry;
  entry.event = poll_step_event(stack, TOVREK_EVENT_KIND_STUN_SERVER);
  TovrekStunServerEvent& s = entry.event.payload.stun_server;
  s.state = state;
  // A previous server is told only for the changed state; with any other state it is left out even
  // when the caller passes one.
  std::array<std::string, 2> parts{to_string(server),
                                   state == TOVREK_STUN_SERVER_STATE_CHANGED && previous ? to_string(*previous) : ""};
  auto slices = own_slices(entry, parts);
  set_event_text(s.server, s.server_len, slices[0]);
  set_event_text(s.previous, s.previous_len, slices[1]);
  return entry;
}

}  // namespace tovrek::ffi
