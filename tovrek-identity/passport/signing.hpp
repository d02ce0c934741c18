#pragma once
// The authentication service's side of PASSporTs (RFC 8224 section 6.1): the
// header and claims built from the call, written in their deterministic JSON
// form, encoded in base64url and signed with ES256, then carried in an
// Identity header field value.
#include <string>

#include "tovrek-base/result.hpp"
#include "tovrek-identity/keys/signing_key.hpp"
#include "tovrek-identity/passport/claims.hpp"

namespace tovrek::identity {

struct SignedPassport {
  std::string header;     // base64url of the header object
  std::string claims;     // base64url of the claims object
  std::string signature;  // base64url of r || s, 86 characters

  // What the signature covers: header "." claims.
  std::string signing_input() const { return header + "." + claims; }
  bool operator==(const SignedPassport&) const = default;
};

// NoDestination when the claims name no destination at all. SHAKEN exactly
// when the claims carry an attestation.
Result<SignedPassport, SigningError> sign_passport(const SigningKey& key, const Claims& claims);

// The Identity header field value: the full-form PASSporT, info with the key's
// certificate URL, alg=ES256 and, for SHAKEN, ppt=shaken. TooLong above 8192 bytes.
Result<std::string, SigningError> sign(const SigningKey& key, const Claims& claims);

}  // namespace tovrek::identity
