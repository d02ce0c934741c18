#pragma once
// A kamailio configuration that forks every INVITE, statefully, to two
// UASs on 127.0.0.1: the Request-URI's own target and `second_port`. Only
// the INVITE and its CANCEL pass through it; the dialogs run end to end.
#include <cstdint>
#include <string>

namespace tovrek::testing {

std::string kamailio_fork_config(uint16_t port, uint16_t first_port, uint16_t second_port);

}  // namespace tovrek::testing
