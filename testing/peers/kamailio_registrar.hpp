#pragma once
// A kamailio configuration that is a registrar: bindings kept in memory,
// REGISTER challenged with digest (qop=auth) against one configured
// password, GRUUs granted.
#include <cstdint>
#include <string>

namespace tovrek::testing {

std::string kamailio_registrar_config(uint16_t port, const std::string& password);

}  // namespace tovrek::testing
