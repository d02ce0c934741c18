#pragma once
// A kamailio configuration that is a registrar over SIP on TLS: its TLS
// module listens on a TCP port of its own with the certificate of a TLS
// settings file, and REGISTERs are saved without a challenge.
#include <cstdint>
#include <string>

namespace tovrek::testing {

// `tls_settings` is the path of kamailio's TLS settings file.
std::string kamailio_tls_registrar_config(uint16_t udp_port, uint16_t tls_port, const std::string& tls_settings);

// The TLS settings template `template_path` (testing/peers/kamailio_tls_settings.cfg)
// filled for `dir`, the directory holding cert.pem and key.pem.
std::string kamailio_tls_settings(const std::string& template_path, const std::string& dir);

}  // namespace tovrek::testing
