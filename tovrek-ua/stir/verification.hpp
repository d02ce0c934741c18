#pragma once
// The outcome of checking an incoming call's caller identity.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "tovrek-base/result.hpp"
#include "tovrek-identity/chain/validate_chain.hpp"
#include "tovrek-identity/passport/claims.hpp"
#include "tovrek-identity/verify/verification_failure.hpp"
#include "tovrek-identity/verify_error.hpp"

namespace tovrek::ua {

struct ClaimedParties;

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

  // A verified PASSporT still has to name the request's own parties.
  static CallerVerification from_result(const Result<identity::VerifiedPassport, identity::VerifyError>& result,
                                        const ClaimedParties& claimed);
  // The verdict of a failure with the response RFC 8224 prescribes for it.
  static CallerVerification from_failure(identity::VerificationFailure failure, std::string detail);
};

// The host-facing kind of a verifier error. A field without info, or whose
// info disagrees with x5u, is malformed; info that is not absolute or names a
// scheme not fetched from, like a fetch that failed, leaves the certificate
// unavailable; a certificate not valid yet is outside its validity period.
identity::VerificationFailure failure_of(const identity::VerifyError& error);

}  // namespace tovrek::ua
