#pragma once
// The kind of a failed caller verification as the host is told it. The call
// usage chooses one from a VerifyError and from its own comparisons of the
// verified numbers with the request's parties.
#include <cstdint>
#include <string>

namespace tovrek::identity {

enum class VerificationFailure : uint8_t {
  NoIdentity,
  UnsupportedPpt,
  Malformed,
  UnsupportedAlgorithm,
  Stale,
  CertificateUnavailable,
  CertificateUnreadable,
  Untrusted,
  Expired,
  InvalidChain,
  BadSignature,
  NumberNotCovered,
  OrigMismatch,
  DestMismatch,
};

std::string to_string(const VerificationFailure& failure);

}  // namespace tovrek::identity
