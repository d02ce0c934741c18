/*
 * Builds the text of a kamailio configuration and runs a server on it, with the presence tables it
 * needs copied into a scratch directory. KamailioPresence hands its server a callback that takes a
 * port, fills the directory and returns the configuration for that port. The tables have to be in
 * place before kamailio opens them, so they are written before the text is returned. The
 * directory's path and the server's own address are woven into the module parameters.
 */
#include "testing/peers/kamailio_presence.hpp"

#include <array>
#include <fstream>
#include <sstream>
#include <string_view>

namespace tovrek::testing {
namespace {

// The table definitions kamailio's package ships for db_text, so they
// match the installed module versions.
constexpr std::string_view kShippedTables = "/usr/share/kamailio/dbtext/kamailio/";
constexpr std::array<std::string_view, 6> kPresenceTables = {"version", "presentity", "active_watchers",
                                                               "watchers", "xcap",     "pua"};

// Copies each listed table whole and under its own name, since db_text finds a table by its file
// name in the database directory.
void write_presence_tables(const ScratchDir& dir) {
  for (std::string_view table : kPresenceTables) {
    std::ifstream in(std::string(kShippedTables) + std::string(table));
    std::ostringstream text;
    text << in.rdbuf();
    dir.write(std::string(table), text.str());
  }
}

}  // namespace

// Requests with a To tag follow their recorded route, except a SUBSCRIBE addressed to the server,
// which goes to PRESENCE. For an INVITE, dlg_manage() and record_route() come before t_relay(), so
// the dialog is tracked and the relayed request carries the route. PRESENCE creates the
// transaction first, because the publish and subscribe handlers reply through it.
std::string kamailio_presence_config(uint16_t port, const std::string& tables_dir) {
  const std::string self = "sip:127.0.0.1:" + std::to_string(port);
  const std::string db = "text://" + tables_dir;
  return Kamailio::config_head(port) +
         "alias=\"example.com\"\n"
         "loadmodule \"db_text.so\"\n"
         "loadmodule \"tm.so\"\n"
         "loadmodule \"sl.so\"\n"
         "loadmodule \"rr.so\"\n"
         "loadmodule \"pv.so\"\n"
         "loadmodule \"xlog.so\"\n"
         "loadmodule \"maxfwd.so\"\n"
         "loadmodule \"siputils.so\"\n"
         "loadmodule \"textops.so\"\n"
         "loadmodule \"usrloc.so\"\n"
         "loadmodule \"registrar.so\"\n"
         "loadmodule \"dialog.so\"\n"
         "loadmodule \"presence.so\"\n"
         "loadmodule \"presence_dialoginfo.so\"\n"
         "loadmodule \"presence_mwi.so\"\n"
         "loadmodule \"presence_xml.so\"\n"
         "loadmodule \"pua.so\"\n"
         "loadmodule \"pua_dialoginfo.so\"\n"
         "modparam(\"usrloc\", \"db_mode\", 0)\n"
         "modparam(\"registrar\", \"min_expires\", 10)\n"
         "modparam(\"presence\", \"db_url\", \"" + db + "\")\n"
         "modparam(\"presence\", \"server_address\", \"" + self + "\")\n"
         "modparam(\"presence\", \"min_expires\", 10)\n"
         "modparam(\"presence\", \"min_expires_action\", 1)\n"
         "modparam(\"presence_xml\", \"db_url\", \"" + db + "\")\n"
         "modparam(\"presence_xml\", \"force_active\", 1)\n"
         "modparam(\"pua\", \"db_url\", \"" + db + "\")\n"
         "modparam(\"pua\", \"db_mode\", 0)\n"
         "modparam(\"pua\", \"outbound_proxy\", \"" + self + "\")\n"
         "request_route {\n"
         "  if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); exit; }\n"
         "  xlog(\"L_INFO\", \"request $rm $ru from $si:$sp\\n\");\n"
         "  if (has_totag()) {\n"
         "    if (loose_route()) { t_relay(); exit; }\n"
         "    if (is_method(\"SUBSCRIBE\") && uri == myself) { route(PRESENCE); exit; }\n"
         "    if (is_method(\"ACK\")) { if (t_check_trans()) t_relay(); exit; }\n"
         "    sl_send_reply(\"404\", \"Not Here\");\n"
         "    exit;\n"
         "  }\n"
         "  if (is_method(\"REGISTER\")) { if (!save(\"location\")) sl_reply_error(); exit; }\n"
         "  if (is_method(\"PUBLISH|SUBSCRIBE\")) { route(PRESENCE); exit; }\n"
         "  if (is_method(\"INVITE\")) { dlg_manage(); record_route(); }\n"
         "  if (!lookup(\"location\")) { sl_send_reply(\"404\", \"Not Found\"); exit; }\n"
         "  t_relay();\n"
         "}\n"
         "route[PRESENCE] {\n"
         "  if (!t_newtran()) { sl_reply_error(); exit; }\n"
         "  if (is_method(\"PUBLISH\")) handle_publish(); else handle_subscribe();\n"
         "  t_release();\n"
         "  exit;\n"
         "}\n";
}

// The callback reads tables_ through `this`. A call for another port writes the tables again and
// gives a configuration naming that port.
KamailioPresence::KamailioPresence()
    : server_([this](uint16_t port) {
        write_presence_tables(tables_);
        return kamailio_presence_config(port, tables_.dir().string());
      }) {}

}  // namespace tovrek::testing
