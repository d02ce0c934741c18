#pragma once
// AES-GCM (AES-128 or AES-256 by key length) with a 12-byte IV and a 16-byte tag.
// Keyed once; each call takes its own IV. Additional data may come in several
// ranges. Opening checks the tag: on a mismatch nothing decrypted is handed out.
// One object serves one thread at a time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-crypto/byte_ranges.hpp"
#include "tovrek-crypto/detail/openssl.hpp"
#include "tovrek-crypto/error.hpp"

namespace tovrek::crypto {

class AesGcm {
 public:
  static constexpr size_t iv_size = 12;
  static constexpr size_t tag_size = 16;
  // The most one call seals or opens (GCM's own limit, 2^39 - 256 bits).
  static constexpr uint64_t max_data_size = (uint64_t{1} << 36) - 32;

  // A 16-byte key gives AES-128, a 32-byte key AES-256; any other is BadKeyLength.
  static Result<AesGcm, CryptoError> create(ByteSpan key);

  AesGcm(const AesGcm& other);
  AesGcm& operator=(const AesGcm& other);
  AesGcm(AesGcm&&) noexcept = default;
  AesGcm& operator=(AesGcm&&) noexcept = default;
  ~AesGcm() = default;

  size_t key_size() const { return key_size_; }

  // Encrypts data in place and writes the 16-byte tag into tag.
  // BadIvLength, BadTagLength (tag not 16 bytes), InputTooLong.
  Result<void, CryptoError> seal(ByteSpan iv, ByteRanges aad, std::span<uint8_t> data, std::span<uint8_t> tag);
  // The ciphertext followed by the tag.
  Result<Bytes, CryptoError> seal(ByteSpan iv, ByteRanges aad, ByteSpan plaintext);

  // Checks tag and decrypts data in place. On AuthenticationFailed data holds the
  // ciphertext again, as it came in.
  Result<void, CryptoError> open(ByteSpan iv, ByteRanges aad, std::span<uint8_t> data, ByteSpan tag);
  // sealed is the ciphertext followed by the tag (shorter than a tag: BadTagLength);
  // answers the plaintext.
  Result<Bytes, CryptoError> open(ByteSpan iv, ByteRanges aad, ByteSpan sealed);

 private:
  AesGcm(detail::CipherCtx ctx, size_t key_size) : ctx_(std::move(ctx)), key_size_(key_size) {}
  void start(ByteSpan iv, ByteRanges aad, bool encrypt);
  void run(std::span<uint8_t> data);
  detail::CipherCtx ctx_;
  size_t key_size_;
};

}  // namespace tovrek::crypto
