#pragma once
// The certificates a verifier trusts, reduced to what path building uses: the
// subject name and the P-256 key. An anchor's validity period, extensions and
// own signature are never looked at.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-crypto/p256.hpp"
#include "tovrek-identity/x509/certificate.hpp"

namespace tovrek::identity {

struct TrustAnchor {
  Name subject;
  crypto::P256PublicKey key;
};

enum class TrustAnchorError : uint8_t {
  Unreadable,  // "unreadable trust anchor"
  TooLarge,    // "trust anchor too large"
  None,        // "no trust anchor"
  NotP256,     // "trust anchor key is not P-256"
};

std::string to_string(const TrustAnchorError& error);

// Reads every certificate of bytes (DER or PEM, any number) and appends one
// anchor per certificate to anchors, in input order, answering how many were
// appended. All or nothing: on a refusal anchors is left as it was.
Result<size_t, TrustAnchorError> load_trust_anchors(ByteSpan bytes, std::vector<TrustAnchor>& anchors);

}  // namespace tovrek::identity
