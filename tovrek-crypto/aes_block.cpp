#include "tovrek-crypto/aes_block.hpp"

#include "tovrek-crypto/detail/aes_cipher.hpp"

namespace tovrek::crypto {

Result<AesBlock, CryptoError> AesBlock::create(ByteSpan key) {
  auto ctx = detail::keyed_aes_context(detail::AesMode::Ecb, key);
  if (!ctx) return make_unexpected(ctx.error());
  return AesBlock(std::move(*ctx), key.size());
}

AesBlock::AesBlock(const AesBlock& other)
    : ctx_(detail::copy_cipher_context(other.ctx_.get())), key_size_(other.key_size_) {}

AesBlock& AesBlock::operator=(const AesBlock& other) {
  if (this != &other) {
    ctx_ = detail::copy_cipher_context(other.ctx_.get());
    key_size_ = other.key_size_;
  }
  return *this;
}

void AesBlock::encrypt(std::span<const uint8_t, block_size> in, std::span<uint8_t, block_size> out) {
  int len = 0;
  if (EVP_EncryptUpdate(ctx_.get(), out.data(), &len, in.data(), block_size) != 1 || len != block_size)
    detail::backend_panic("EVP_EncryptUpdate");
}

AesBlock::Block AesBlock::encrypt(std::span<const uint8_t, block_size> in) {
  Block out;
  encrypt(in, out);
  return out;
}

}  // namespace tovrek::crypto
