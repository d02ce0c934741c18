#pragma once
// RSA public keys built from their modulus and exponent, for RSASSA-PKCS1-v1_5
// signature verification (RFC 8017) with SHA-1, SHA-256, SHA-384 or SHA-512.
// Immutable values: copies share the libcrypto key; verification may run on
// several threads at once.
#include <cstddef>
#include <memory>

#include <openssl/types.h>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-crypto/digest.hpp"
#include "tovrek-crypto/error.hpp"

namespace tovrek::crypto {

class RsaPublicKey {
 public:
  // The largest modulus accepted, the most libcrypto takes.
  static constexpr size_t max_modulus_bits = 16384;

  // modulus n and public exponent e as big-endian unsigned bytes (leading zero
  // bytes allowed). BadRsaKey when n is zero, even or longer than
  // max_modulus_bits, or e is even, below 3 or not below n.
  static Result<RsaPublicKey, CryptoError> from_components(ByteSpan modulus, ByteSpan exponent);

  // Bits of n counted from its highest set bit, and bytes ((bits + 7) / 8).
  size_t modulus_bits() const { return bits_; }
  size_t modulus_size() const { return (bits_ + 7) / 8; }

  // Checks signature over digest, a digest of algorithm. MD5 is UnsupportedDigest;
  // a digest of the wrong length BadDigestLength; a signature that is not exactly
  // modulus_size() bytes or does not verify SignatureInvalid.
  Result<void, CryptoError> verify_pkcs1_v15(DigestAlgorithm algorithm, ByteSpan digest, ByteSpan signature) const;

 private:
  RsaPublicKey(std::shared_ptr<EVP_PKEY> key, size_t bits) : key_(std::move(key)), bits_(bits) {}
  std::shared_ptr<EVP_PKEY> key_;  // immutable once built, shared by copies
  size_t bits_;
};

}  // namespace tovrek::crypto
