#include "tovrek-rtp/srtp/cipher.hpp"

#include <algorithm>

namespace tovrek::rtp {

std::optional<SrtpCipher> SrtpCipher::create(SrtpSuite suite, ByteSpan key, ByteSpan salt, ByteSpan auth_key) {
  const core::SrtpSuiteInfo info = core::srtp_suite_info(suite);
  if (key.size() != info.key_len || salt.size() != info.salt_len) return std::nullopt;
  SrtpCipher cipher;
  cipher.suite_ = suite;
  cipher.transform_ = info.transform;
  std::copy(salt.begin(), salt.end(), cipher.salt_.data());
  switch (info.transform) {
    case core::SrtpTransform::AesGcm: {
      auto gcm = crypto::AesGcm::create(key);
      if (!gcm) return std::nullopt;
      cipher.gcm_.emplace(std::move(*gcm));
      return cipher;
    }
    case core::SrtpTransform::AesCm: {
      auto ctr = crypto::AesCtr::create(key);
      if (!ctr) return std::nullopt;
      cipher.ctr_.emplace(std::move(*ctr));
      break;
    }
    case core::SrtpTransform::AesF8: {
      auto f8 = AesF8::create(key, salt);
      if (!f8) return std::nullopt;
      cipher.f8_.emplace(std::move(*f8));
      break;
    }
  }
  if (auth_key.size() != kSrtpAuthKeyLength) return std::nullopt;
  cipher.hmac_.emplace(auth_key);
  return cipher;
}

std::optional<SrtpCipher> SrtpCipher::create(SrtpSuite suite, const SrtpSessionKeys& keys) {
  return create(suite, keys.encryption.span(), keys.salt.span(),
                keys.authentication ? keys.authentication->span() : ByteSpan{});
}

void SrtpCipher::prefetch() const {
  __builtin_prefetch(this);
  __builtin_prefetch(&hmac_);
  __builtin_prefetch(reinterpret_cast<const char*>(&hmac_) + 63);
  if (transform_ == core::SrtpTransform::AesCm) ctr_->prefetch();
}

std::array<uint8_t, 16> SrtpCipher::cm_iv(uint32_t ssrc) const {
  std::array<uint8_t, 16> iv{};
  std::copy_n(salt_.data(), 14, iv.begin());
  iv[4] ^= static_cast<uint8_t>(ssrc >> 24);
  iv[5] ^= static_cast<uint8_t>(ssrc >> 16);
  iv[6] ^= static_cast<uint8_t>(ssrc >> 8);
  iv[7] ^= static_cast<uint8_t>(ssrc);
  return iv;
}

bool SrtpCipher::apply(std::span<const uint8_t, 16> iv, std::span<uint8_t> data) {
  switch (transform_) {
    case core::SrtpTransform::AesCm:
      if (data.size() > kMaxKeystreamBytes) return false;
      ctr_->apply(iv, data);
      return true;
    case core::SrtpTransform::AesF8:
      f8_->apply(iv, data);
      return true;
    case core::SrtpTransform::AesGcm:
      break;
  }
  return false;
}

bool SrtpCipher::apply_rtp(ByteSpan header, uint32_t roc, uint64_t index, std::span<uint8_t> data) {
  std::array<uint8_t, 16> iv{};
  if (transform_ == core::SrtpTransform::AesF8) {
    // 0x00, then M and PT, SEQ, TS and SSRC, then the ROC.
    std::copy_n(header.begin() + 1, 11, iv.begin() + 1);
    store_be32(iv.data() + 12, roc);
  } else {
    iv = cm_iv(load_be32(header.data() + 8));
    for (int i = 0; i < 6; ++i) iv[8 + i] ^= static_cast<uint8_t>(index >> (8 * (5 - i)));
  }
  return apply(iv, data);
}

bool SrtpCipher::apply_rtcp(ByteSpan header, uint32_t word, std::span<uint8_t> data) {
  std::array<uint8_t, 16> iv{};
  if (transform_ == core::SrtpTransform::AesF8) {
    // Four zero bytes, the E flag and index, then the first 8 header bytes.
    store_be32(iv.data() + 4, word);
    std::copy_n(header.begin(), 8, iv.begin() + 8);
  } else {
    iv = cm_iv(load_be32(header.data() + 4));
    const uint32_t index = word & 0x7FFFFFFFu;
    for (int i = 0; i < 4; ++i) iv[10 + i] ^= static_cast<uint8_t>(index >> (8 * (3 - i)));
  }
  return apply(iv, data);
}

std::array<uint8_t, 12> SrtpCipher::rtp_gcm_iv(uint32_t ssrc, uint32_t roc, uint16_t seq) const {
  std::array<uint8_t, 12> iv{};
  store_be32(iv.data() + 2, ssrc);
  store_be32(iv.data() + 6, roc);
  store_be16(iv.data() + 10, seq);
  for (size_t i = 0; i < 12; ++i) iv[i] ^= salt_.data()[i];
  return iv;
}

std::array<uint8_t, 12> SrtpCipher::rtcp_gcm_iv(uint32_t ssrc, uint32_t index) const {
  std::array<uint8_t, 12> iv{};
  store_be32(iv.data() + 2, ssrc);
  store_be32(iv.data() + 8, index & 0x7FFFFFFFu);
  for (size_t i = 0; i < 12; ++i) iv[i] ^= salt_.data()[i];
  return iv;
}

}  // namespace tovrek::rtp
