#pragma once
// A kamailio configuration that is a registrar over SIP on WebSocket: the
// Upgrade is answered by its websocket module on a TCP port of its own and
// REGISTERs are saved without a challenge.
#include <cstdint>
#include <string>

namespace tovrek::testing {

std::string kamailio_websocket_registrar_config(uint16_t udp_port, uint16_t ws_port);

}  // namespace tovrek::testing
