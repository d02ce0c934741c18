/*
 * Writes a kamailio script that forks each INVITE to two local ports. The first target replaces
 * the Request-URI, append_branch() adds the second, and t_relay() sends to both within one
 * transaction. Other requests skip the rewrite and follow their own Request-URI.
 */
#include "testing/peers/kamailio_fork.hpp"

#include "testing/peers/kamailio.hpp"

namespace tovrek::testing {

std::string kamailio_fork_config(uint16_t port, uint16_t first_port, uint16_t second_port) {
  const std::string first = "sip:service@127.0.0.1:" + std::to_string(first_port);
  const std::string second = "sip:service@127.0.0.1:" + std::to_string(second_port);
  return Kamailio::config_head(port) +
         "loadmodule \"tm.so\"\n"
         "loadmodule \"sl.so\"\n"
         "loadmodule \"pv.so\"\n"
         "loadmodule \"corex.so\"\n"
         "request_route {\n"
         "  if (method == \"INVITE\") {\n"
         "    $ru = \"" + first + "\";\n"
         "    append_branch(\"" + second + "\");\n"
         "  }\n"
         "  if (!t_relay()) sl_reply_error();\n"
         "}\n";
}

}  // namespace tovrek::testing
