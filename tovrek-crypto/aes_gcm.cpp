#include "tovrek-crypto/aes_gcm.hpp"

#include <algorithm>

#include "tovrek-base/secret.hpp"
#include "tovrek-crypto/detail/aes_cipher.hpp"

namespace tovrek::crypto {

Result<AesGcm, CryptoError> AesGcm::create(ByteSpan key) {
  auto ctx = detail::keyed_aes_context(detail::AesMode::Gcm, key);
  if (!ctx) return make_unexpected(ctx.error());
  return AesGcm(std::move(*ctx), key.size());
}

AesGcm::AesGcm(const AesGcm& other)
    : ctx_(detail::copy_cipher_context(other.ctx_.get())), key_size_(other.key_size_) {}

AesGcm& AesGcm::operator=(const AesGcm& other) {
  if (this != &other) {
    ctx_ = detail::copy_cipher_context(other.ctx_.get());
    key_size_ = other.key_size_;
  }
  return *this;
}

void AesGcm::start(ByteSpan iv, ByteRanges aad, bool encrypt) {
  // Only the IV and direction change: the key schedule and GHASH key stay.
  if (EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv.data(), encrypt ? 1 : 0) != 1)
    detail::backend_panic("EVP_CipherInit_ex");
  for (ByteSpan range : aad) {
    while (!range.empty()) {
      size_t n = std::min(range.size(), detail::kMaxUpdate);
      int len = 0;
      if (EVP_CipherUpdate(ctx_.get(), nullptr, &len, range.data(), static_cast<int>(n)) != 1)
        detail::backend_panic("EVP_CipherUpdate");
      range = range.subspan(n);
    }
  }
}

void AesGcm::run(std::span<uint8_t> data) {
  while (!data.empty()) {
    size_t n = std::min(data.size(), detail::kMaxUpdate);
    int len = 0;
    if (EVP_CipherUpdate(ctx_.get(), data.data(), &len, data.data(), static_cast<int>(n)) != 1 ||
        static_cast<size_t>(len) != n)
      detail::backend_panic("EVP_CipherUpdate");
    data = data.subspan(n);
  }
}

Result<void, CryptoError> AesGcm::seal(ByteSpan iv, ByteRanges aad, std::span<uint8_t> data,
                                       std::span<uint8_t> tag) {
  if (iv.size() != iv_size) return make_unexpected(CryptoError::BadIvLength);
  if (tag.size() != tag_size) return make_unexpected(CryptoError::BadTagLength);
  if (data.size() > max_data_size) return make_unexpected(CryptoError::InputTooLong);
  start(iv, aad, true);
  run(data);
  int len = 0;
  uint8_t none[16];
  if (EVP_CipherFinal_ex(ctx_.get(), none, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, tag_size, tag.data()) != 1)
    detail::backend_panic("EVP_CipherFinal_ex");
  return {};
}

Result<Bytes, CryptoError> AesGcm::seal(ByteSpan iv, ByteRanges aad, ByteSpan plaintext) {
  if (plaintext.size() > max_data_size) return make_unexpected(CryptoError::InputTooLong);
  Bytes out(plaintext.size() + tag_size);
  std::copy(plaintext.begin(), plaintext.end(), out.begin());
  std::span<uint8_t> all(out);
  auto sealed = seal(iv, aad, all.first(plaintext.size()), all.last(tag_size));
  if (!sealed) return make_unexpected(sealed.error());
  return out;
}

Result<void, CryptoError> AesGcm::open(ByteSpan iv, ByteRanges aad, std::span<uint8_t> data, ByteSpan tag) {
  if (iv.size() != iv_size) return make_unexpected(CryptoError::BadIvLength);
  if (tag.size() != tag_size) return make_unexpected(CryptoError::BadTagLength);
  if (data.size() > max_data_size) return make_unexpected(CryptoError::InputTooLong);
  uint8_t expected[tag_size];
  std::copy(tag.begin(), tag.end(), expected);
  start(iv, aad, false);
  run(data);
  if (EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, tag_size, expected) != 1)
    detail::backend_panic("EVP_CIPHER_CTX_ctrl");
  int len = 0;
  uint8_t none[16];
  if (EVP_CipherFinal_ex(ctx_.get(), none, &len) == 1) return {};
  detail::clear_errors();
  // The counter keystream is its own inverse: running it again over the
  // decrypted bytes gives back the ciphertext, so no unauthenticated plaintext stays.
  start(iv, {}, true);
  run(data);
  return make_unexpected(CryptoError::AuthenticationFailed);
}

Result<Bytes, CryptoError> AesGcm::open(ByteSpan iv, ByteRanges aad, ByteSpan sealed) {
  if (sealed.size() < tag_size) return make_unexpected(CryptoError::BadTagLength);
  const size_t n = sealed.size() - tag_size;
  if (n > max_data_size) return make_unexpected(CryptoError::InputTooLong);
  Bytes out(sealed.begin(), sealed.begin() + static_cast<std::ptrdiff_t>(n));
  auto opened = open(iv, aad, out, sealed.subspan(n));
  if (!opened) return make_unexpected(opened.error());
  return out;
}

}  // namespace tovrek::crypto
