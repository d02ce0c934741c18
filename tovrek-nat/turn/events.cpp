/*
 * Renders client states and events as one-line English text, printing for an event a selection of
 * the fields that its kind fills and leaving the rest out.
 */
#include "tovrek-nat/turn/events.hpp"

#include <fmt/format.h>

namespace tovrek::nat {

std::string to_string(TurnState s) {
  switch (s) {
    case TurnState::Idle: return "idle";
    case TurnState::Allocating: return "allocating";
    case TurnState::Allocated: return "allocated";
    case TurnState::Closed: return "closed";
  }
  return "unknown";
}

// Failure kinds embed the text of the TurnClientError overload, so its wording shows up here too.
// The mapped address of an allocation is not printed.
std::string to_string(const TurnEvent& e) {
  using K = TurnEvent::Kind;
  switch (e.kind) {
    case K::Allocated:
      return fmt::format("allocated {} for {}", to_string(e.relayed), to_string(e.lifetime));
    case K::AdditionalRelayed: return fmt::format("also relayed at {}", to_string(e.relayed));
    case K::AdditionalFamilyFailed:
      // A family other than V4 is named IPv6.
      return fmt::format("additional {} relay refused with {}", e.family == IpAddress::Family::V4 ? "IPv4" : "IPv6",
                         e.code);
    case K::Refreshed: return fmt::format("refreshed for {}", to_string(e.lifetime));
    case K::PermissionInstalled: return fmt::format("permission installed for {}", to_string(e.address));
    case K::PermissionFailed:
      return fmt::format("permission for {} failed: {}", to_string(e.address), to_string(e.error));
    // Four hex digits, so channel 16384 prints as 0x4000.
    case K::ChannelBound: return fmt::format("channel 0x{:04x} bound to {}", e.channel, to_string(e.peer));
    case K::ChannelFailed:
      return fmt::format("channel 0x{:04x} to {} failed: {}", e.channel, to_string(e.peer), to_string(e.error));
    case K::Failed: return fmt::format("failed: {}", to_string(e.error));
    case K::Released: return "released";
  }
  return "unknown TURN event";
}

}  // namespace tovrek::nat
