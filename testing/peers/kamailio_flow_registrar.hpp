#pragma once
// A kamailio configuration that is a registrar over TCP, TLS, WS and WSS
// and routes calls to what it registered: each binding keeps the
// connection its REGISTER came over (nathelper's received address), and an
// INVITE to a registered user is relayed over that connection, so a
// binding that names a dead connection fails its calls. SIP over UDP
// reaches it at its UDP port, for callers.
#include <cstdint>
#include <string>

namespace tovrek::testing {

// One TCP port takes SIP and the WebSocket Upgrade, and one TLS port SIP
// over TLS and WSS; `tls_settings` is the path of kamailio's TLS settings
// file (kamailio_tls_settings).
std::string kamailio_flow_registrar_config(uint16_t udp_port, uint16_t tcp_port, uint16_t tls_port,
                                           const std::string& tls_settings);

}  // namespace tovrek::testing
