#pragma once
// The settings the stack keeps beside the agent's record of an account.
#include <cstdint>
#include <optional>
#include <vector>

#include "tovrek-core/sdp/srtp_suite.hpp"

namespace tovrek::stack {

struct AccountExtras {
  uint8_t srtp = 0;  // 0: the stack's
  std::optional<std::vector<core::SrtpSuite>> srtp_suites;
  bool recording_in_clear = false;
};

}  // namespace tovrek::stack
