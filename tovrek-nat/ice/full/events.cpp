#include "tovrek-nat/ice/full/events.hpp"

#include <fmt/format.h>

#include "tovrek-base/format.hpp"

namespace tovrek::nat {

std::string to_string(const IceEvent& e) {
  using K = IceEvent::Kind;
  switch (e.kind) {
    case K::PathSelected:
      return fmt::format("path selected on stream {} component {}: {} {} to {} {}", e.stream, e.component, e.local,
                         e.local_type, e.remote, e.remote_type);
    case K::GatheringDone: return "gathering done";
    case K::StreamFailed: return fmt::format("stream {} failed", e.stream);
    case K::Completed: return "every stream completed";
    case K::Failed: return "every stream failed";
    case K::ConsentLost: return fmt::format("consent lost on stream {} component {}", e.stream, e.component);
    case K::RoleChanged: return fmt::format("role changed to {}", e.role);
  }
  return "unknown ice event";
}

}  // namespace tovrek::nat
