#include "tovrek-crypto/aes_ctr.hpp"

#include <algorithm>
#include <cstring>

#include "tovrek-crypto/detail/aes_cipher.hpp"

namespace tovrek::crypto {

Result<AesCtr, CryptoError> AesCtr::create(ByteSpan key) {
  auto ctx = detail::keyed_aes_context(detail::AesMode::Ctr, key);
  if (!ctx) return make_unexpected(ctx.error());
  return AesCtr(std::move(*ctx), key.size());
}

AesCtr::AesCtr(const AesCtr& other)
    : ctx_(detail::copy_cipher_context(other.ctx_.get())), key_size_(other.key_size_) {}

AesCtr& AesCtr::operator=(const AesCtr& other) {
  if (this != &other) {
    ctx_ = detail::copy_cipher_context(other.ctx_.get());
    key_size_ = other.key_size_;
  }
  return *this;
}

void AesCtr::apply(Iv iv, std::span<uint8_t> data) {
  // Setting only the IV restarts the counter and keeps the key schedule.
  if (EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv.data()) != 1)
    detail::backend_panic("EVP_EncryptInit_ex");
  while (!data.empty()) {
    size_t n = std::min(data.size(), detail::kMaxUpdate);
    int len = 0;
    if (EVP_EncryptUpdate(ctx_.get(), data.data(), &len, data.data(), static_cast<int>(n)) != 1 ||
        static_cast<size_t>(len) != n)
      detail::backend_panic("EVP_EncryptUpdate");
    data = data.subspan(n);
  }
}

void AesCtr::keystream(Iv iv, std::span<uint8_t> out) {
  if (!out.empty()) std::memset(out.data(), 0, out.size());
  apply(iv, out);
}

}  // namespace tovrek::crypto
