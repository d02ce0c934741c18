/*
 * Composes a TLS listener with the shared registrar pieces, and fills in the settings file that
 * listener reads.
 */
#include "testing/peers/kamailio_tls_registrar.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testing/peers/kamailio.hpp"
#include "testing/peers/kamailio_registrar.hpp"

namespace tovrek::testing {

std::string kamailio_tls_registrar_config(uint16_t udp_port, uint16_t tls_port, const std::string& tls_settings) {
  return Kamailio::stream_config_head(udp_port) +
         "enable_tls=yes\n"
         "listen=tls:127.0.0.1:" + std::to_string(tls_port) + "\n"
         "loadmodule \"tls.so\"\n"
         "modparam(\"tls\", \"config\", \"" + tls_settings + "\")\n" +
         kamailio_saving_registrar_modules() + kamailio_saving_registrar_route();
}

// Returns the filled text without writing it; kamailio_tls_registrar_config takes a path, so the
// caller stores it first. Throws when the template cannot be opened.
std::string kamailio_tls_settings(const std::string& template_path, const std::string& dir) {
  std::ifstream in(template_path);
  if (!in) throw std::runtime_error("cannot read " + template_path);
  std::stringstream text;
  text << in.rdbuf();
  std::string out = text.str();
  const std::string name = "@DIR@";
  // The search resumes after the inserted text, so a `dir` that itself contains the marker cannot
  // loop forever. With "/t", "a=@DIR@/x" matches at 2 and the search goes on from 4.
  for (size_t at = out.find(name); at != std::string::npos; at = out.find(name, at + dir.size()))
    out.replace(at, name.size(), dir);
  return out;
}

}  // namespace tovrek::testing
