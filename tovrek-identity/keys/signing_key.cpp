#include "tovrek-identity/keys/signing_key.hpp"

#include "tovrek-identity/passport/identity_header.hpp"

namespace tovrek::identity {

std::string to_string(const SigningError& error) {
  switch (error) {
    case SigningError::NotP256Key: return "not a P-256 private key";
    case SigningError::CertificateUrlNotAbsolute: return "the certificate URI is not an absolute URI";
    case SigningError::NoDestination: return "no destination";
    case SigningError::TooLong: return "the Identity header field would be too long";
    case SigningError::SigningFailed: return "signing failed";
  }
  return "signing failed";
}

Result<SigningKey, SigningError> SigningKey::create(ByteSpan scalar, std::string_view certificate_url) {
  auto key = crypto::P256PrivateKey::from_scalar(scalar);
  if (!key) return make_unexpected(SigningError::NotP256Key);
  if (!is_absolute_uri(certificate_url)) return make_unexpected(SigningError::CertificateUrlNotAbsolute);
  return SigningKey(std::move(*key), std::string(certificate_url));
}

Result<crypto::EcdsaSignature, SigningError> SigningKey::sign_message(ByteSpan message) const {
  auto signature = key_.sign_message(message);
  if (!signature) return make_unexpected(SigningError::SigningFailed);
  return *signature;
}

}  // namespace tovrek::identity
