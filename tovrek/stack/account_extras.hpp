#pragma once
// The settings the stack keeps beside the agent's record of an account.
#include <cstdint>
#include <optional>
#include <vector>

#include "tovrek-core/sdp/srtp_suite.hpp"
#include "tovrek/session/media_profile.hpp"

namespace tovrek::stack {

struct AccountExtras {
  std::optional<session::SrtpPolicy> srtp;  // none: the stack's
  std::optional<std::vector<core::SrtpSuite>> srtp_suites;
  bool recording_in_clear = false;
};

}  // namespace tovrek::stack
