#include "tovrek-identity/passport/signing.hpp"

#include "tovrek-identity/base64url.hpp"
#include "tovrek-identity/json/writer.hpp"
#include "tovrek-identity/passport/identity_header.hpp"
#include "tovrek-identity/passport/objects.hpp"

namespace tovrek::identity {

Result<SignedPassport, SigningError> sign_passport(const SigningKey& key, const Claims& claims) {
  if (claims.dest.empty()) return make_unexpected(SigningError::NoDestination);
  const bool shaken = claims.attestation.has_value();
  SignedPassport out;
  out.header = base64url_encode(as_bytes(to_json(build_header(key.certificate_url(), shaken))));
  out.claims = base64url_encode(as_bytes(to_json(build_claims(claims, shaken))));
  auto signature = key.sign_message(as_bytes(out.signing_input()));
  if (!signature) return make_unexpected(signature.error());
  const auto raw = signature->raw();
  out.signature = base64url_encode(raw);
  return out;
}

Result<std::string, SigningError> sign(const SigningKey& key, const Claims& claims) {
  auto passport = sign_passport(key, claims);
  if (!passport) return make_unexpected(passport.error());
  IdentityHeader field;
  field.header = std::move(passport->header);
  field.claims = std::move(passport->claims);
  field.signature = std::move(passport->signature);
  field.info = key.certificate_url();
  field.alg = "ES256";
  if (claims.attestation) field.ppt = "shaken";
  std::string value = field.fmt();
  if (value.size() > kIdentityMaxLength) return make_unexpected(SigningError::TooLong);
  return value;
}

}  // namespace tovrek::identity
