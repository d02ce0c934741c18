#include "tovrek-identity/verify/verify_identity.hpp"

#include <algorithm>
#include <array>

#include "tovrek-base/text.hpp"
#include "tovrek-identity/base64url.hpp"
#include "tovrek-identity/json/writer.hpp"
#include "tovrek-identity/passport/identity_header.hpp"
#include "tovrek-identity/passport/objects.hpp"

namespace tovrek::identity {
namespace {

// The order n of the P-256 group, big-endian.
constexpr std::array<uint8_t, 32> kGroupOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// 1 <= v < n. Public values, so an ordinary comparison serves.
bool is_scalar(const std::array<uint8_t, 32>& v) {
  const bool zero = std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0; });
  return !zero && std::lexicographical_compare(v.begin(), v.end(), kGroupOrder.begin(), kGroupOrder.end());
}

bool scheme_allowed(std::string_view info, const std::vector<std::string>& schemes) {
  const size_t colon = info.find(':');
  const std::string_view scheme = colon == std::string_view::npos ? std::string_view{} : info.substr(0, colon);
  return std::any_of(schemes.begin(), schemes.end(),
                     [&](const std::string& allowed) { return ascii_iequals(scheme, allowed); });
}

VerifyError malformed(SyntaxReason reason) { return VerifyError::malformed(reason); }

// Full form: the header and claims as received.
Result<Claims, VerifyError> read_full(const IdentityHeader& field) {
  if (field.ppt && *field.ppt != "shaken") return make_unexpected(VerifyError::of(VerifyErrorKind::UnsupportedPpt));
  auto header_octets = base64url_decode(field.header);
  if (!header_octets) return make_unexpected(malformed(SyntaxReason::NotBase64Url));
  auto header = read_passport_header(*header_octets);
  if (!header) return make_unexpected(header.error());
  if (field.alg && *field.alg != "ES256") return make_unexpected(malformed(SyntaxReason::AlgMismatch));
  if (field.ppt && !header->shaken) return make_unexpected(malformed(SyntaxReason::PptMismatch));
  if (header->x5u && *header->x5u != field.info)
    return make_unexpected(VerifyError::bad_info(InfoReason::X5uMismatch));
  auto claims_octets = base64url_decode(field.claims);
  if (!claims_octets) return make_unexpected(malformed(SyntaxReason::NotBase64Url));
  return read_claims(*claims_octets, header->shaken);
}

// Compact form: header and claims rebuilt from the request; the signing input
// is written into signing_input.
Result<Claims, VerifyError> rebuild_compact(const IdentityHeader& field, const std::optional<Claims>& expected,
                                            std::string& signing_input) {
  if (!expected) return make_unexpected(malformed(SyntaxReason::CompactWithoutClaims));
  if (field.alg && *field.alg != "ES256")
    return make_unexpected(VerifyError::of(VerifyErrorKind::UnsupportedAlgorithm));
  const bool shaken = field.ppt.has_value();
  if (shaken) {
    if (*field.ppt != "shaken") return make_unexpected(VerifyError::of(VerifyErrorKind::UnsupportedPpt));
    if (!expected->attestation) return make_unexpected(malformed(SyntaxReason::CompactWithoutClaims));
  }
  if (expected->dest.empty()) return make_unexpected(malformed(SyntaxReason::Claims));
  signing_input = base64url_encode(as_bytes(to_json(build_header(field.info, shaken)))) + "." +
                  base64url_encode(as_bytes(to_json(build_claims(*expected, shaken))));
  Claims claims;
  claims.orig = expected->orig;
  claims.dest = expected->dest;
  claims.iat = expected->iat;
  if (shaken) {
    claims.attestation = expected->attestation;
    claims.origid = expected->origid;
  }
  return claims;
}

}  // namespace

Result<PendingVerification, VerifyError> verify_identity(const VerifySettings& settings, std::string_view value,
                                                         const std::optional<Claims>& expected) {
  auto field = parse_identity_header(value);
  if (!field) return make_unexpected(field.error());
  if (!scheme_allowed(field->info, settings.schemes))
    return make_unexpected(VerifyError::bad_info(InfoReason::SchemeNotFetched));

  PendingVerification out;
  if (!field->compact()) {
    auto claims = read_full(*field);
    if (!claims) return make_unexpected(claims.error());
    out.claims = std::move(*claims);
    out.signing_input = field->header + "." + field->claims;
  } else {
    auto claims = rebuild_compact(*field, expected, out.signing_input);
    if (!claims) return make_unexpected(claims.error());
    out.claims = std::move(*claims);
  }

  auto signature_octets = base64url_decode(field->signature);
  if (!signature_octets) return make_unexpected(malformed(SyntaxReason::NotBase64Url));
  auto signature = crypto::EcdsaSignature::from_raw(*signature_octets);
  if (!signature) return make_unexpected(malformed(SyntaxReason::NotEs256Signature));
  if (!is_scalar(signature->r) || !is_scalar(signature->s))
    return make_unexpected(VerifyError::of(VerifyErrorKind::BadSignature));

  out.certificate_url = std::move(field->info);
  out.settings = settings;
  out.signature = *signature;
  return out;
}

}  // namespace tovrek::identity
