#pragma once
// The PASSporT header and claims objects (RFC 8225, SHAKEN of RFC 8588): the
// rules a received object must meet and the exact objects built for signing
// or for rebuilding a compact form.
#include <optional>
#include <string>
#include <string_view>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-identity/json/value.hpp"
#include "tovrek-identity/passport/claims.hpp"
#include "tovrek-identity/verify_error.hpp"

namespace tovrek::identity {

// What a received header object says that verification looks at.
struct PassportHeader {
  bool shaken = false;             // "ppt" is "shaken"
  std::optional<std::string> x5u;  // the certificate URL, when present
  bool operator==(const PassportHeader&) const = default;
};

// Checks a decoded header object in the order typ, alg, crit, ppt, x5u.
Result<PassportHeader, VerifyError> read_passport_header(ByteSpan decoded);

// Reads a decoded claims object; attest and origid are read only when shaken.
Result<Claims, VerifyError> read_claims(ByteSpan decoded, bool shaken);

// {"alg":"ES256","typ":"passport","x5u":url} plus "ppt":"shaken" when shaken.
JsonValue build_header(std::string_view certificate_url, bool shaken);
// dest (sorted numbers, normalised and sorted URIs), iat, orig and, when shaken
// and the claims carry an attestation, attest and origid.
JsonValue build_claims(const Claims& claims, bool shaken);

}  // namespace tovrek::identity
