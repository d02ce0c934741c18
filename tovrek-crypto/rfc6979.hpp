#pragma once
// Deterministic ECDSA nonces for P-256 with HMAC-SHA-256 (RFC 6979 section 3.2):
// the candidates k for a private scalar and a 32-byte message digest, in order.
// Signing takes the first; it asks for the next only when k gives r = 0 or s = 0.
#include <cstdint>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/secret.hpp"

namespace tovrek::crypto {

class Rfc6979Nonces {
 public:
  // scalar: the private key, 32 bytes big-endian, 1 <= x < n (the caller checked);
  // digest: 32 bytes. Throws std::invalid_argument on other lengths.
  Rfc6979Nonces(ByteSpan scalar, ByteSpan digest);

  // The next candidate, always in 1..n-1 (candidates outside are skipped).
  SecretArray<32> next();

 private:
  void step_after_candidate();
  SecretArray<32> key_;    // K
  SecretArray<32> value_;  // V
  bool started_ = false;
};

}  // namespace tovrek::crypto
