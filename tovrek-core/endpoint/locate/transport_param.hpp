#pragma once
// The "transport" URI parameter (RFC 3261 section 19.1.1) as a transport.
#include <optional>
#include <string_view>

#include "tovrek-core/transport.hpp"

namespace tovrek::core {

// "udp", "tcp", "tls", "ws", "wss" in any letter case; none for anything else.
std::optional<Transport> transport_from_param(std::string_view value);

}  // namespace tovrek::core
