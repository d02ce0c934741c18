/*
 * Produces registrar configurations as text: one complete with digest authentication, and one in
 * two pieces that other configurations place among their own lines.
 */
#include "testing/peers/kamailio_registrar.hpp"

#include "testing/peers/kamailio.hpp"

namespace tovrek::testing {

// A REGISTER without valid credentials is challenged and ends there; the client's repeat with the
// right digest falls through to save(). The realm is the same in the check and the challenge, as
// the client computes its digest over it.
std::string kamailio_registrar_config(uint16_t port, const std::string& password) {
  return Kamailio::config_head(port) +
         "alias=\"example.com\"\n"
         "loadmodule \"tm.so\"\n"
         "loadmodule \"sl.so\"\n"
         "loadmodule \"pv.so\"\n"
         "loadmodule \"xlog.so\"\n"
         "loadmodule \"auth.so\"\n"
         "loadmodule \"usrloc.so\"\n"
         "loadmodule \"registrar.so\"\n"
         "modparam(\"usrloc\", \"db_mode\", 0)\n"
         "modparam(\"registrar\", \"gruu_enabled\", 1)\n"
         "modparam(\"registrar\", \"min_expires\", 10)\n"
         "request_route {\n"
         "  if (method != \"REGISTER\") {\n"
         "    sl_send_reply(\"405\", \"Method Not Allowed\");\n"
         "    exit;\n"
         "  }\n"
         "  if (!pv_auth_check(\"example.com\", \"" + password + "\", \"0\", \"0\")) {\n"
         "    auth_challenge(\"example.com\", \"1\");\n"
         "    exit;\n"
         "  }\n"
         "  if (!save(\"location\")) sl_reply_error();\n"
         "}\n";
}

// Holds no listen line and no route, so a caller can add further modules and event routes between
// this and the request route.
std::string kamailio_saving_registrar_modules() {
  return "alias=\"example.com\"\n"
         "loadmodule \"tm.so\"\n"
         "loadmodule \"sl.so\"\n"
         "loadmodule \"pv.so\"\n"
         "loadmodule \"xlog.so\"\n"
         "loadmodule \"usrloc.so\"\n"
         "loadmodule \"registrar.so\"\n"
         "modparam(\"usrloc\", \"db_mode\", 0)\n"
         "modparam(\"registrar\", \"min_expires\", 10)\n";
}

// The log line comes before save(), so a REGISTER that fails to be saved is logged too.
std::string kamailio_saving_registrar_route() {
  return "request_route {\n"
         "  if (method != \"REGISTER\") {\n"
         "    sl_send_reply(\"405\", \"Method Not Allowed\");\n"
         "    exit;\n"
         "  }\n"
         "  xlog(\"L_NOTICE\", \"register proto=$proto contact=$ct\\n\");\n"
         "  if (!save(\"location\")) sl_reply_error();\n"
         "}\n";
}

}  // namespace tovrek::testing
