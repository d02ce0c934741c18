#pragma once
// The outcome of checking an incoming call's caller identity.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "tovrek-identity/passport/claims.hpp"
#include "tovrek-identity/verify/verification_failure.hpp"

namespace tovrek::ua {

enum class VerificationOutcome : uint8_t { Valid, Invalid, Absent };

struct CallerVerification {
  VerificationOutcome outcome = VerificationOutcome::Absent;
  std::optional<identity::VerificationFailure> failure;
  std::optional<std::string> detail;
  std::optional<identity::Attestation> attestation;
  std::optional<std::string> orig;
  std::optional<std::string> origid;
  std::optional<std::string> certificate_url;
  std::optional<std::pair<uint16_t, std::string>> response;  // the refusal's code and phrase
  bool refused = false;
};

}  // namespace tovrek::ua
