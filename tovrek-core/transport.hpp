#pragma once
// The transports SIP travels on.
#include <cstdint>
#include <string>

namespace tovrek::core {

enum class Transport : uint8_t { Udp, Tcp, Tls, Ws, Wss };

// "UDP", "TCP", "TLS", "WS", "WSS".
std::string to_string(Transport transport);

constexpr bool is_stream(Transport t) { return t != Transport::Udp; }

}  // namespace tovrek::core
