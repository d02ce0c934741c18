/*
 * Joins a plain TCP listener, an HTTP event route for the WebSocket handshake and the shared
 * registrar pieces into one configuration.
 */
#include "testing/peers/kamailio_websocket.hpp"

#include "testing/peers/kamailio.hpp"
#include "testing/peers/kamailio_registrar.hpp"

namespace tovrek::testing {

std::string kamailio_websocket_registrar_config(uint16_t udp_port, uint16_t ws_port) {
  // The upgrade GET carries no Content-Length, which kamailio refuses over TCP without
  // tcp_accept_no_cl. A failed handshake falls through to the 404.
  return Kamailio::stream_config_head(udp_port) +
         "tcp_accept_no_cl=yes\n"
         "listen=tcp:127.0.0.1:" + std::to_string(ws_port) + "\n" +
         kamailio_saving_registrar_modules() +
         "loadmodule \"xhttp.so\"\n"
         "loadmodule \"websocket.so\"\n"
         "event_route[xhttp:request] {\n"
         "  xlog(\"L_NOTICE\", \"upgrade $rm $hu\\n\");\n"
         "  if ($hdr(Upgrade) =~ \"websocket\" && $hdr(Connection) =~ \"Upgrade\" && $rm =~ \"GET\") {\n"
         "    if (ws_handle_handshake()) exit;\n"
         "  }\n"
         "  xhttp_reply(\"404\", \"Not Found\", \"\", \"\");\n"
         "}\n" +
         kamailio_saving_registrar_route();
}

}  // namespace tovrek::testing
