#pragma once
// A kamailio configuration that is a registrar: bindings kept in memory,
// REGISTER challenged with digest (qop=auth) against one configured
// password, GRUUs granted.
#include <cstdint>
#include <string>

namespace tovrek::testing {

std::string kamailio_registrar_config(uint16_t port, const std::string& password);

// The pieces of a registrar that saves every REGISTER without a challenge,
// logging "register proto=... contact=..." for each: its modules, to follow
// a configuration's listen lines, and its request route.
std::string kamailio_saving_registrar_modules();
std::string kamailio_saving_registrar_route();

}  // namespace tovrek::testing
