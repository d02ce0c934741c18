#pragma once
// Whether a certificate was signed by a given P-256 key with
// ecdsa-with-SHA256, the one certificate signature caller identity accepts.
#include <cstdint>

#include "tovrek-base/result.hpp"
#include "tovrek-crypto/p256.hpp"
#include "tovrek-identity/verify_error.hpp"
#include "tovrek-identity/x509/certificate.hpp"

namespace tovrek::identity {

// UnsupportedAlgorithm when the inner and outer algorithms differ or are not
// ecdsa-with-SHA256 without parameters; SignatureInvalid for a malformed
// signature value, r or s outside 1..n-1, or a signature that does not verify
// over tbs_der. Both at `depth`.
Result<void, ChainFailure> verify_certificate_signature(const Certificate& certificate,
                                                        const crypto::P256PublicKey& issuer_key, uint32_t depth);

}  // namespace tovrek::identity
