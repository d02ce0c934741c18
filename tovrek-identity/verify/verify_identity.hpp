#pragma once
// The first stage of checking a caller's identity: one Identity header field
// value read, its PASSporT checked for form (or, in compact form, rebuilt from
// what the request says), and its signature decoded. No certificate is looked
// at yet: the result names the URL the signer's chain is to be fetched from.
#include <optional>
#include <string_view>

#include "tovrek-base/result.hpp"
#include "tovrek-identity/passport/claims.hpp"
#include "tovrek-identity/verify/pending_verification.hpp"
#include "tovrek-identity/verify_error.hpp"

namespace tovrek::identity {

// expected: the claims read from the request (orig, dest, iat from its Date,
// and an attestation with origid when the caller has them); used only to
// rebuild a compact PASSporT.
Result<PendingVerification, VerifyError> verify_identity(const VerifySettings& settings, std::string_view value,
                                                         const std::optional<Claims>& expected = std::nullopt);

}  // namespace tovrek::identity
