#include "tovrek-rtp/srtp/f8.hpp"

#include <algorithm>

#include "tovrek-base/secret.hpp"

namespace tovrek::rtp {

Result<AesF8, crypto::CryptoError> AesF8::create(ByteSpan key, ByteSpan salt) {
  if (salt.size() > key.size()) return make_unexpected(crypto::CryptoError::BadKeyLength);
  auto cipher = crypto::AesBlock::create(key);
  if (!cipher) return make_unexpected(cipher.error());
  SecretArray<32> masked_key;
  const size_t n = std::min<size_t>(key.size(), masked_key.size());
  for (size_t i = 0; i < n; ++i) masked_key.data()[i] = key[i] ^ (i < salt.size() ? salt[i] : 0x55);
  auto masked = crypto::AesBlock::create(masked_key.span().first(n));
  if (!masked) return make_unexpected(masked.error());
  return AesF8(std::move(*cipher), std::move(*masked));
}

void AesF8::apply(std::span<const uint8_t, 16> iv, std::span<uint8_t> data) {
  SecretArray<16> iv_prime;
  SecretArray<16> s;  // S(j - 1), then S(j)
  masked_.encrypt(iv, iv_prime.mutable_span());
  uint32_t j = 0;
  while (!data.empty()) {
    uint8_t* b = s.data();
    for (size_t i = 0; i < 16; ++i) b[i] ^= iv_prime.data()[i];
    b[12] ^= static_cast<uint8_t>(j >> 24);
    b[13] ^= static_cast<uint8_t>(j >> 16);
    b[14] ^= static_cast<uint8_t>(j >> 8);
    b[15] ^= static_cast<uint8_t>(j);
    cipher_.encrypt(s.span().first<16>(), s.mutable_span());
    const size_t n = std::min<size_t>(16, data.size());
    for (size_t i = 0; i < n; ++i) data[i] ^= b[i];
    data = data.subspan(n);
    ++j;
  }
}

}  // namespace tovrek::rtp
