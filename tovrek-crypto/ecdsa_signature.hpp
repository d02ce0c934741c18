#pragma once
// An ECDSA P-256 signature as its two scalars (r, s), and its two wire forms:
// raw r || s (32 bytes each, as JWS writes it) and DER ECDSA-Sig-Value.
#include <array>
#include <cstddef>
#include <cstdint>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-crypto/error.hpp"

namespace tovrek::crypto {

struct EcdsaSignature {
  static constexpr size_t scalar_size = 32;
  static constexpr size_t raw_size = 64;
  // The longest DER form: SEQUENCE header 2 + two INTEGERs of 2 + 33.
  static constexpr size_t max_der_size = 72;

  std::array<uint8_t, scalar_size> r{};
  std::array<uint8_t, scalar_size> s{};

  // Exactly 64 bytes, r then s; other lengths are MalformedSignature.
  static Result<EcdsaSignature, CryptoError> from_raw(ByteSpan raw);
  // Exactly one DER SEQUENCE { r INTEGER, s INTEGER } filling der: definite
  // minimal lengths, each INTEGER non-empty, non-negative, minimally encoded and
  // at most 32 bytes once its leading zero is dropped. Anything else is
  // MalformedSignature. Whether r and s lie in 1..n-1 is checked by verification.
  static Result<EcdsaSignature, CryptoError> from_der(ByteSpan der);

  std::array<uint8_t, raw_size> raw() const;
  Bytes der() const;

  bool operator==(const EcdsaSignature&) const = default;
};

}  // namespace tovrek::crypto
