#pragma once
// The session keys of one packet type (RTP or RTCP) ready for use: the AES-CM
// or f8 keystream and the HMAC-SHA1 key of the HMAC suites, or the AES-GCM key
// of the AEAD suites, with the session salt. Every key byte lives in a wiping
// store or in a libcrypto context that wipes itself when freed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/secret.hpp"
#include "tovrek-crypto/aes_ctr.hpp"
#include "tovrek-crypto/aes_gcm.hpp"
#include "tovrek-crypto/hmac.hpp"
#include "tovrek-rtp/srtp/f8.hpp"
#include "tovrek-rtp/srtp/kdf.hpp"
#include "tovrek-rtp/srtp/keys.hpp"

namespace tovrek::rtp {

// The most one packet may be encrypted with AES-CM: 2^16 blocks.
inline constexpr size_t kMaxKeystreamBytes = size_t{1} << 20;

class SrtpCipher {
 public:
  // None when a key or salt does not fit the suite.
  static std::optional<SrtpCipher> create(SrtpSuite suite, ByteSpan key, ByteSpan salt, ByteSpan auth_key);
  static std::optional<SrtpCipher> create(SrtpSuite suite, const SrtpSessionKeys& keys);

  SrtpSuite suite() const { return suite_; }
  bool aead() const { return transform_ == core::SrtpTransform::AesGcm; }

  // The AES-CM or f8 keystream of an SRTP packet over data; false when refused.
  bool apply_rtp(ByteSpan header, uint32_t roc, uint64_t index, std::span<uint8_t> data);
  // The same for an SRTCP packet, with its E flag and index word.
  bool apply_rtcp(ByteSpan header, uint32_t word, std::span<uint8_t> data);
  crypto::HmacSha1::Tag mac(crypto::ByteRanges ranges) { return hmac_->mac(ranges); }

  std::array<uint8_t, 12> rtp_gcm_iv(uint32_t ssrc, uint32_t roc, uint16_t seq) const;
  std::array<uint8_t, 12> rtcp_gcm_iv(uint32_t ssrc, uint32_t index) const;
  crypto::AesGcm& gcm() { return *gcm_; }

  // Asks for the lines an RTP packet reads: this object's and the keystream's context.
  void prefetch() const;

 private:
  SrtpCipher() = default;
  std::array<uint8_t, 16> cm_iv(uint32_t ssrc) const;
  bool apply(std::span<const uint8_t, 16> iv, std::span<uint8_t> data);

  // In the order a packet of the HMAC suites reads them, on as few lines as
  // may be: the transform names the keystream, so that no packet reads the
  // flags of the optionals. GCM and f8 go last.
  SrtpSuite suite_ = SrtpSuite::AesCm80;
  core::SrtpTransform transform_ = core::SrtpTransform::AesCm;
  SecretArray<14> salt_;
  std::optional<crypto::AesCtr> ctr_;
  std::optional<crypto::HmacSha1> hmac_;
  std::optional<crypto::AesGcm> gcm_;
  std::optional<AesF8> f8_;
};

}  // namespace tovrek::rtp
