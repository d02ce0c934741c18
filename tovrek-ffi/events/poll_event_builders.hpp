#pragma once
// Two kinds the poll step raises itself, built here with the texts their
// entries own: "nat relay" (40) and "stun server" (46).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tovrek-base/net.hpp"
#include "tovrek-ffi/events/event_conversion.hpp"
#include "tovrek-ffi/events/event_outbox.hpp"
#include "tovrek/engine/turn_relays.hpp"

namespace tovrek::ffi {

// An event of `kind` the poll step raises itself: no account, call or message.
inline TovrekEvent poll_step_event(TovrekHandle stack, TovrekEventKind kind) {
  TovrekEvent event{};
  event.size = sizeof(TovrekEvent);
  event.stack = stack;
  event.kind = kind;
  return event;
}

// The slices of `parts` concatenated into the entry's one buffer.
template <size_t N>
std::array<std::string_view, N> own_slices(OutboxEntry& entry, const std::array<std::string, N>& parts) {
  std::string joined;
  for (const std::string& part : parts) joined += part;
  entry.text = event_text_buffer(std::move(joined));
  std::array<std::string_view, N> slices;
  size_t at = 0;
  for (size_t i = 0; i < N; ++i) {
    slices[i] = std::string_view(*entry.text).substr(at, parts[i].size());
    at += parts[i].size();
  }
  return slices;
}

// A TURN allocation's outcome. No text carries a credential.
OutboxEntry nat_relay_event(TovrekHandle stack, const engine::RelayOutcome& outcome);

// State 1: `server` is in use now, after `previous`; state 2: every listed
// server failed, `server` the last.
OutboxEntry stun_server_event(TovrekHandle stack, TovrekStunServerState state, const SocketAddress& server,
                              const std::optional<SocketAddress>& previous);

}  // namespace tovrek::ffi
