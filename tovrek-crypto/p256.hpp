#pragma once
// Keys of the P-256 curve (prime256v1): public keys read from SEC1 points, private
// keys from 32-byte scalars; ECDH, ECDSA verification, and deterministic ECDSA
// signing (RFC 6979 nonces with HMAC-SHA-256: the same key and message always
// give the same signature). Keys are immutable values: copies share the
// libcrypto key, and every operation may run on several threads at once.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/secret.hpp"
#include "tovrek-crypto/ecdsa_signature.hpp"
#include "tovrek-crypto/error.hpp"

#include <openssl/types.h>

namespace tovrek::crypto {

class P256PublicKey {
 public:
  static constexpr size_t uncompressed_size = 65;
  static constexpr size_t compressed_size = 33;
  static constexpr size_t digest_size = 32;

  // 0x04 || x || y (65 bytes) or 0x02/0x03 || x (33 bytes). Any other first byte
  // (the infinity 0x00, the hybrid 0x06/0x07) or length is BadPointEncoding;
  // coordinates that are not a point of the curve are PointNotOnCurve.
  static Result<P256PublicKey, CryptoError> from_sec1(ByteSpan point);

  std::array<uint8_t, uncompressed_size> uncompressed() const { return point_; }
  std::array<uint8_t, compressed_size> compressed() const;

  // ECDSA verification over a 32-byte digest (other lengths: BadDigestLength).
  // A signature with r or s outside 1..n-1, or that does not verify, is SignatureInvalid.
  Result<void, CryptoError> verify_digest(ByteSpan digest, const EcdsaSignature& signature) const;
  // The same with a DER signature; a malformed one is MalformedSignature.
  Result<void, CryptoError> verify_digest_der(ByteSpan digest, ByteSpan der) const;
  // Over the SHA-256 digest of message.
  Result<void, CryptoError> verify_message(ByteSpan message, const EcdsaSignature& signature) const;
  Result<void, CryptoError> verify_message_der(ByteSpan message, ByteSpan der) const;

  bool operator==(const P256PublicKey& o) const { return point_ == o.point_; }

 private:
  friend class P256PrivateKey;
  P256PublicKey(const std::array<uint8_t, uncompressed_size>& point, std::shared_ptr<EVP_PKEY> key)
      : point_(point), key_(std::move(key)) {}
  static Result<P256PublicKey, CryptoError> from_checked_uncompressed(const std::array<uint8_t, uncompressed_size>&);
  std::array<uint8_t, uncompressed_size> point_;
  std::shared_ptr<EVP_PKEY> key_;  // immutable once built, shared by copies
};

class P256PrivateKey {
 public:
  static constexpr size_t scalar_size = 32;

  // The scalar d, 32 bytes big-endian. Another length is BadKeyLength; d = 0 or
  // d >= n (the group order) is BadScalar, decided in constant time.
  static Result<P256PrivateKey, CryptoError> from_scalar(ByteSpan scalar);

  const P256PublicKey& public_key() const { return public_; }
  // The private scalar (for storage in a wiping type by its owner).
  const SecretArray<scalar_size>& scalar() const { return scalar_; }

  // The ECDH shared secret with peer: the x coordinate of d * peer, 32 bytes.
  Result<SecretArray<32>, CryptoError> ecdh(const P256PublicKey& peer) const;

  // Deterministic ECDSA over a 32-byte digest (other lengths: BadDigestLength).
  Result<EcdsaSignature, CryptoError> sign_digest(ByteSpan digest) const;
  // Over the SHA-256 digest of message.
  Result<EcdsaSignature, CryptoError> sign_message(ByteSpan message) const;

 private:
  P256PrivateKey(const SecretArray<scalar_size>& scalar, P256PublicKey pub, std::shared_ptr<EVP_PKEY> key)
      : scalar_(scalar), public_(std::move(pub)), key_(std::move(key)) {}
  SecretArray<scalar_size> scalar_;
  P256PublicKey public_;
  std::shared_ptr<EVP_PKEY> key_;  // the key pair, for ECDH; freed with its scalar wiped
};

inline std::string to_string(const P256PrivateKey&) { return "REDACTED"; }

}  // namespace tovrek::crypto
