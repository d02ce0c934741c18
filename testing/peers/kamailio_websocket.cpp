#include "testing/peers/kamailio_websocket.hpp"

namespace tovrek::testing {

std::string kamailio_websocket_registrar_config(uint16_t udp_port, uint16_t ws_port) {
  return "#!KAMAILIO\n"
         "debug=2\n"
         "log_stderror=yes\n"
         "children=1\n"
         "tcp_children=1\n"
         "auto_aliases=no\n"
         "tcp_accept_no_cl=yes\n"
         "listen=udp:127.0.0.1:" + std::to_string(udp_port) + "\n"
         "listen=tcp:127.0.0.1:" + std::to_string(ws_port) + "\n"
         "alias=\"example.com\"\n"
         "loadmodule \"tm.so\"\n"
         "loadmodule \"sl.so\"\n"
         "loadmodule \"pv.so\"\n"
         "loadmodule \"xlog.so\"\n"
         "loadmodule \"usrloc.so\"\n"
         "loadmodule \"registrar.so\"\n"
         "loadmodule \"xhttp.so\"\n"
         "loadmodule \"websocket.so\"\n"
         "modparam(\"usrloc\", \"db_mode\", 0)\n"
         "modparam(\"registrar\", \"min_expires\", 10)\n"
         "event_route[xhttp:request] {\n"
         "  xlog(\"L_NOTICE\", \"upgrade $rm $hu\\n\");\n"
         "  if ($hdr(Upgrade) =~ \"websocket\" && $hdr(Connection) =~ \"Upgrade\" && $rm =~ \"GET\") {\n"
         "    if (ws_handle_handshake()) exit;\n"
         "  }\n"
         "  xhttp_reply(\"404\", \"Not Found\", \"\", \"\");\n"
         "}\n"
         "request_route {\n"
         "  if (method != \"REGISTER\") {\n"
         "    sl_send_reply(\"405\", \"Method Not Allowed\");\n"
         "    exit;\n"
         "  }\n"
         "  xlog(\"L_NOTICE\", \"register proto=$proto contact=$ct\\n\");\n"
         "  if (!save(\"location\")) sl_reply_error();\n"
         "}\n";
}

}  // namespace tovrek::testing
