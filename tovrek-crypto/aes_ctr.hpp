#pragma once
// AES in counter mode (AES-128 or AES-256 by key length). Keyed once; each call
// starts a fresh keystream at the given 16-byte initial counter block, which
// advances as one 128-bit big-endian number per block. One object serves one
// thread at a time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-crypto/detail/openssl.hpp"
#include "tovrek-crypto/error.hpp"

namespace tovrek::crypto {

class AesCtr {
 public:
  static constexpr size_t iv_size = 16;
  using Iv = std::span<const uint8_t, iv_size>;

  // A 16-byte key gives AES-128, a 32-byte key AES-256; any other is BadKeyLength.
  static Result<AesCtr, CryptoError> create(ByteSpan key);

  AesCtr(const AesCtr& other);
  AesCtr& operator=(const AesCtr& other);
  AesCtr(AesCtr&&) noexcept = default;
  AesCtr& operator=(AesCtr&&) noexcept = default;
  ~AesCtr() = default;

  size_t key_size() const { return key_size_; }
  // XORs the keystream that starts at iv into data, in place (encrypts or decrypts).
  void apply(Iv iv, std::span<uint8_t> data);
  // Writes the keystream that starts at iv into out.
  void keystream(Iv iv, std::span<uint8_t> out);
  // Asks for libcrypto's context object ahead of apply, so that its misses
  // overlap the caller's own instead of following them.
  void prefetch() const;

 private:
  AesCtr(detail::CipherCtx ctx, size_t key_size) : ctx_(std::move(ctx)), key_size_(key_size) {}
  detail::CipherCtx ctx_;
  size_t key_size_;
};

}  // namespace tovrek::crypto
