/*
 * Names a state byte by table index, so the names must stay in the order of RegistrationState;
 * bytes past the table give "unknown".
 */
#include "tovrek-ua/registration/state.hpp"

#include <array>

namespace tovrek::ua {

std::string_view registration_state_name(uint8_t state) {
  static constexpr std::array<std::string_view, 10> kNames = {
      "idle",    "registering",  "registered", "refreshing", "unverified",
      "retrying", "unregistered", "failed",     "restored",   "not registering",
  };
  return state < kNames.size() ? kNames[state] : "unknown";
}

}  // namespace tovrek::ua
