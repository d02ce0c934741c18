#pragma once
// An account's PASSporT signing key: a P-256 private scalar with its public
// point, and the URL its certificate chain is published at. The scalar is
// wiped when the key is dropped and has no text form but "REDACTED".
#include <cstdint>
#include <string>
#include <string_view>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-crypto/ecdsa_signature.hpp"
#include "tovrek-crypto/p256.hpp"

namespace tovrek::identity {

enum class SigningError : uint8_t {
  NotP256Key,                 // "not a P-256 private key"
  CertificateUrlNotAbsolute,  // "the certificate URI is not an absolute URI"
  NoDestination,              // "no destination"
  TooLong,                    // "the Identity header field would be too long"
  SigningFailed,              // "signing failed"
};

std::string to_string(const SigningError& error);

class SigningKey {
 public:
  // The scalar d (32 octets big-endian, 1 <= d < n, checked in constant time)
  // and the certificate URL (an absolute URI); the key is checked first.
  static Result<SigningKey, SigningError> create(ByteSpan scalar, std::string_view certificate_url);

  const std::string& certificate_url() const { return certificate_url_; }
  const crypto::P256PublicKey& public_key() const { return key_.public_key(); }
  // Deterministic ES256 (RFC 6979): the same message always gives the same (r, s).
  Result<crypto::EcdsaSignature, SigningError> sign_message(ByteSpan message) const;

 private:
  SigningKey(crypto::P256PrivateKey key, std::string url) : key_(std::move(key)), certificate_url_(std::move(url)) {}
  crypto::P256PrivateKey key_;
  std::string certificate_url_;
};

inline std::string to_string(const SigningKey&) { return "REDACTED"; }

// Reads an account's key octets: a bare 32-octet scalar, a SEC1 (RFC 5915) or
// PKCS#8 (RFC 5208, RFC 5958) private key in DER, or either in PEM ("EC PRIVATE
// KEY" or "PRIVATE KEY" blocks; other blocks before them are skipped). Only
// P-256 keys are accepted. Every buffer that held key material is wiped.
Result<SigningKey, SigningError> load_signing_key(ByteSpan key, std::string_view certificate_url);

}  // namespace tovrek::identity
