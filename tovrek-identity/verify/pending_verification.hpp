#pragma once
// What the first stage of checking an Identity header field hands to the
// second: the PASSporT's claims and signature, the octets it covers, and the
// certificate URL the host is to fetch the signer's chain from.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tovrek-crypto/ecdsa_signature.hpp"
#include "tovrek-identity/passport/claims.hpp"

namespace tovrek::identity {

inline constexpr uint64_t kDefaultFreshnessSeconds = 60;

struct VerifySettings {
  // The URI schemes certificates may be fetched from, compared ASCII
  // case-insensitively. The call usage passes exactly {"https"}.
  std::vector<std::string> schemes{"https"};
  // The most seconds iat, the request's Date and the wall clock may lie apart.
  uint64_t freshness_seconds = kDefaultFreshnessSeconds;
  // Whether a service provider code in the signer's TNAuthList covers any number.
  bool accept_service_provider_codes = false;
  bool operator==(const VerifySettings&) const = default;
};

struct PendingVerification {
  // The request's Date in Unix seconds; the caller fills it in when there is one.
  std::optional<uint64_t> date;
  // The info URI exactly as received: what the host must fetch.
  std::string certificate_url;
  // base64url header "." base64url claims: what the signature covers.
  std::string signing_input;
  Claims claims;
  VerifySettings settings;
  crypto::EcdsaSignature signature;
  bool operator==(const PendingVerification&) const = default;
};

}  // namespace tovrek::identity
