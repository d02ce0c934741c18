/*
 * Writes the kamailio script for a registrar that reaches its users over the connections they
 * opened. A REGISTER has its source recorded and saved with the binding; an INVITE looks the
 * binding up and is relayed to it. HTTP requests on the stream ports take a separate route that
 * performs the WebSocket handshake or answers 404.
 */
#include "testing/peers/kamailio_flow_registrar.hpp"

#include "testing/peers/kamailio.hpp"
#include "testing/peers/kamailio_registrar.hpp"

namespace tovrek::testing {

// The three ports must be free and the TCP and TLS ones distinct. The settings path is placed
// between quotes without escaping, so it must not contain a quote.
std::string kamailio_flow_registrar_config(uint16_t udp_port, uint16_t tcp_port, uint16_t tls_port,
                                           const std::string& tls_settings) {
  // nathelper and registrar must name the same AVP: fix_nated_register() puts the received address
  // there and save() reads it. Module parameters come after the modules they configure. An ACK is
  // relayed only when it matches a transaction, other methods besides REGISTER and INVITE get 405,
  // and an INVITE for an unknown user gets 404.
  return Kamailio::stream_config_head(udp_port) +
         "enable_tls=yes\n"
         "tcp_accept_no_cl=yes\n"
         "listen=tcp:127.0.0.1:" + std::to_string(tcp_port) + "\n"
         "listen=tls:127.0.0.1:" + std::to_string(tls_port) + "\n"
         "loadmodule \"tls.so\"\n"
         "modparam(\"tls\", \"config\", \"" + tls_settings + "\")\n" +
         kamailio_saving_registrar_modules() +
         "loadmodule \"nathelper.so\"\n"
         "loadmodule \"xhttp.so\"\n"
         "loadmodule \"websocket.so\"\n"
         "modparam(\"nathelper\", \"received_avp\", \"$avp(RECEIVED)\")\n"
         "modparam(\"registrar\", \"received_avp\", \"$avp(RECEIVED)\")\n"
         "event_route[xhttp:request] {\n"
         "  if ($hdr(Upgrade) =~ \"websocket\" && $hdr(Connection) =~ \"Upgrade\" && $rm =~ \"GET\") {\n"
         "    if (ws_handle_handshake()) exit;\n"
         "  }\n"
         "  xhttp_reply(\"404\", \"Not Found\", \"\", \"\");\n"
         "}\n"
         "request_route {\n"
         "  if (method == \"REGISTER\") {\n"
         "    fix_nated_register();\n"
         "    xlog(\"L_NOTICE\", \"register proto=$proto from=$si:$sp contact=$ct\\n\");\n"
         "    if (!save(\"location\")) sl_reply_error();\n"
         "    exit;\n"
         "  }\n"
         "  if (method == \"ACK\") {\n"
         "    if (t_check_trans()) t_relay();\n"
         "    exit;\n"
         "  }\n"
         "  if (method != \"INVITE\") {\n"
         "    sl_send_reply(\"405\", \"Method Not Allowed\");\n"
         "    exit;\n"
         "  }\n"
         "  if (!lookup(\"location\")) {\n"
         "    sl_send_reply(\"404\", \"Not Found\");\n"
         "    exit;\n"
         "  }\n"
         "  xlog(\"L_NOTICE\", \"invite to $ru via $du\\n\");\n"
         "  if (!t_relay()) sl_reply_error();\n"
         "}\n";
}

}  // namespace tovrek::testing
