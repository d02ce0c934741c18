#pragma once
// Who may replace a call (RFC 3891 section 3): the check the agent applies
// by default and the stack's own screening applies as its policy.
#include <optional>

#include "tovrek-base/net.hpp"
#include "tovrek-core/message/status_code.hpp"

namespace tovrek::ua {

// None lets the INVITE replace the call; 403 refuses it. Only the peer the
// call's INVITE came from (or went to) may replace it, so both addresses
// must be known and equal: an unknown sender proves nothing.
std::optional<core::StatusCode> replaces_refusal(const std::optional<SocketAddress>& call_peer,
                                                 const std::optional<SocketAddress>& source);

}  // namespace tovrek::ua
