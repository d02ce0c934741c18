#include "tovrek-crypto/detail/aes_cipher.hpp"

namespace tovrek::crypto::detail {

Result<const EVP_CIPHER*, CryptoError> aes_cipher(AesMode mode, size_t key_size) {
  static EVP_CIPHER* const table[3][2] = {
      {EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr), EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr)},
      {EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr), EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr)},
      {EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr), EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr)},
  };
  if (key_size != 16 && key_size != 32) return make_unexpected(CryptoError::BadKeyLength);
  const EVP_CIPHER* cipher = table[static_cast<size_t>(mode)][key_size == 32 ? 1 : 0];
  if (cipher == nullptr) backend_panic("EVP_CIPHER_fetch");
  return cipher;
}

Result<CipherCtx, CryptoError> keyed_aes_context(AesMode mode, ByteSpan key) {
  auto cipher = aes_cipher(mode, key.size());
  if (!cipher) return make_unexpected(cipher.error());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), *cipher, nullptr, key.data(), nullptr) != 1)
    backend_panic("EVP_EncryptInit_ex");
  if (mode == AesMode::Ecb) EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  return ctx;
}

CipherCtx copy_cipher_context(const EVP_CIPHER_CTX* from) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CIPHER_CTX_copy(ctx.get(), from) != 1) backend_panic("EVP_CIPHER_CTX_copy");
  return ctx;
}

}  // namespace tovrek::crypto::detail
