#pragma once
// The certificate side of verifying a PASSporT: the chain the host fetched is
// read, a path is built from the signing certificate to a trust anchor and
// checked at the given wall-clock time, the PASSporT signature is checked with
// the signing certificate's key, and that certificate's TNAuthList must cover
// the calling number.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-identity/chain/trust_anchor.hpp"
#include "tovrek-identity/numbers/origination_id.hpp"
#include "tovrek-identity/numbers/passport_dest.hpp"
#include "tovrek-identity/passport/claims.hpp"
#include "tovrek-identity/verify/pending_verification.hpp"
#include "tovrek-identity/verify_error.hpp"
#include "tovrek-identity/x509/extensions.hpp"

namespace tovrek::identity {

struct VerifiedPassport {
  std::string orig;
  PassportDest dest;
  std::string certificate_url;
  TnCoverage coverage;
  uint64_t iat = 0;
  std::optional<Attestation> attestation;
  std::optional<OriginationId> origid;
  bool operator==(const VerifiedPassport&) const = default;
};

// now is the wall clock in Unix seconds. The first failing check decides:
// freshness, reading the chain (at most 262144 octets, 10 certificates),
// decoding it, building the path, checking each certificate on it from the
// signer upwards, the PASSporT signature, then the number authority.
Result<VerifiedPassport, VerifyError> validate_chain(const PendingVerification& pending, ByteSpan chain,
                                                     const std::vector<TrustAnchor>& anchors, uint64_t now);

}  // namespace tovrek::identity
