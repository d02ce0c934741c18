/*
 * Grants the replacement by returning no status when both addresses are present and equal, and
 * returns 403 otherwise.
 */
#include "tovrek-ua/call/replaces_policy.hpp"

namespace tovrek::ua {

std::optional<core::StatusCode> replaces_refusal(const std::optional<SocketAddress>& call_peer,
                                                 const std::optional<SocketAddress>& source) {
  if (call_peer && source && *call_peer == *source) return std::nullopt;
  return core::StatusCode(403);
}

}  // namespace tovrek::ua
