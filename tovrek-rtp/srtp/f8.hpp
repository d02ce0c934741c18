#pragma once
// AES in f8 mode (RFC 3711 section 4.1.2), built on the single AES block:
// IV' = E(k XOR m, IV) with m the salt followed by 0x55 bytes, then
// S(j) = E(k, IV' XOR j XOR S(j-1)), S(-1) = 0, j a 32-bit counter in bytes 12-15.
#include <cstdint>
#include <span>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-crypto/aes_block.hpp"

namespace tovrek::rtp {

class AesF8 {
 public:
  // A 16- or 32-byte key and a salt no longer than the key.
  static Result<AesF8, crypto::CryptoError> create(ByteSpan key, ByteSpan salt);

  // XORs the keystream for iv into data, in place.
  void apply(std::span<const uint8_t, 16> iv, std::span<uint8_t> data);

 private:
  AesF8(crypto::AesBlock cipher, crypto::AesBlock masked) : cipher_(std::move(cipher)), masked_(std::move(masked)) {}
  crypto::AesBlock cipher_;  // under the session key
  crypto::AesBlock masked_;  // under the session key XOR m
};

}  // namespace tovrek::rtp
