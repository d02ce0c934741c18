#pragma once
// Single-block AES encryption (AES-128 or AES-256 by key length): the building
// block of key derivation and of modes built on one block at a time.
// Like the other AES contexts, one object serves one thread at a time (copy it
// for another); a moved-from object may only be assigned or destroyed.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-crypto/detail/openssl.hpp"
#include "tovrek-crypto/error.hpp"

namespace tovrek::crypto {

class AesBlock {
 public:
  static constexpr size_t block_size = 16;
  using Block = std::array<uint8_t, block_size>;

  // A 16-byte key gives AES-128, a 32-byte key AES-256; any other is BadKeyLength.
  static Result<AesBlock, CryptoError> create(ByteSpan key);

  AesBlock(const AesBlock& other);
  AesBlock& operator=(const AesBlock& other);
  AesBlock(AesBlock&&) noexcept = default;
  AesBlock& operator=(AesBlock&&) noexcept = default;
  ~AesBlock() = default;

  size_t key_size() const { return key_size_; }
  // Encrypts one block; in and out may be the same block.
  void encrypt(std::span<const uint8_t, block_size> in, std::span<uint8_t, block_size> out);
  Block encrypt(std::span<const uint8_t, block_size> in);

 private:
  AesBlock(detail::CipherCtx ctx, size_t key_size) : ctx_(std::move(ctx)), key_size_(key_size) {}
  detail::CipherCtx ctx_;
  size_t key_size_;
};

}  // namespace tovrek::crypto
