#pragma once
// The benchmarks' peer SRTP: the OpenSSL calls libsrtp2 makes on its OpenSSL
// backend, so the bare loops cost what a well-built peer costs (Debian's
// libsrtp2 is built on NSS and makes a cipher context per packet). Per
// stream, made once at set-up: the session keys derived from the master key
// (AES-CM PRF, key derivation rate 0), an EVP AES-128-CTR context keyed with
// the session key (only the IV set per packet) and an HMAC-SHA1 context keyed
// with the auth key (re-started per packet, tag cut to 80 bits), or for
// AEAD_AES_128_GCM an EVP AES-128-GCM context (IV, header as AAD, 16-byte
// tag). The packet index is the rollover counter and sequence number
// estimated as the receiver of RFC 3711 does, and a 128-packet window refuses
// replays, both ways as libsrtp2 does. One stream, the first SSRC seen.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "tovrek-core/sdp/srtp_suite.hpp"

namespace tovrek::engine::bench {

class PeerSrtp {
 public:
  // `master` is the master key then the master salt, as the suite sizes them.
  PeerSrtp(core::SrtpSuite suite, std::span<const uint8_t> master) : gcm_(suite == core::SrtpSuite::AeadAes128Gcm) {
    const size_t salt_len = gcm_ ? 12 : 14;
    if (master.size() != 16 + salt_len) std::abort();
    const auto key = master.first(16);
    std::array<uint8_t, 14> salt{};
    std::copy_n(master.begin() + 16, salt_len, salt.begin());
    std::array<uint8_t, 16> session_key{};
    std::array<uint8_t, 20> auth_key{};
    derive(key, salt, 0, session_key);
    derive(key, salt, 2, std::span(salt_).first(salt_len));
    cipher_ = EVP_CIPHER_CTX_new();
    if (cipher_ == nullptr ||
        EVP_EncryptInit_ex(cipher_, gcm_ ? EVP_aes_128_gcm() : EVP_aes_128_ctr(), nullptr, session_key.data(),
                           nullptr) != 1)
      std::abort();
    if (!gcm_) {
      derive(key, salt, 1, auth_key);
      EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
      mac_ = hmac != nullptr ? EVP_MAC_CTX_new(hmac) : nullptr;
      EVP_MAC_free(hmac);
      char sha1[] = "SHA1";
      const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, sha1, 0),
                                   OSSL_PARAM_construct_end()};
      if (mac_ == nullptr || EVP_MAC_init(mac_, auth_key.data(), auth_key.size(), params) != 1) std::abort();
    } else if (EVP_CIPHER_CTX_ctrl(cipher_, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1) {
      std::abort();
    }
    OPENSSL_cleanse(session_key.data(), session_key.size());
    OPENSSL_cleanse(auth_key.data(), auth_key.size());
  }
  ~PeerSrtp() {
    EVP_CIPHER_CTX_free(cipher_);
    EVP_MAC_CTX_free(mac_);
    OPENSSL_cleanse(salt_.data(), salt_.size());
  }
  PeerSrtp(const PeerSrtp&) = delete;
  PeerSrtp& operator=(const PeerSrtp&) = delete;

  // Encrypts the payload of the RTP packet in `packet[0, *len)` and appends
  // its tag; `packet` has room for it. False for a refused packet.
  bool protect(uint8_t* packet, int* len) {
    const auto header = header_length(packet, *len);
    if (!header) return false;
    const uint64_t index = estimate(packet);
    if (!fresh(packet, index)) return false;
    const auto roc = static_cast<uint32_t>(index >> 16);
    uint8_t* payload = packet + *header;
    const int payload_len = *len - static_cast<int>(*header);
    int out = 0;
    if (gcm_) {
      const auto iv = gcm_iv(packet, roc);
      if (EVP_EncryptInit_ex(cipher_, nullptr, nullptr, nullptr, iv.data()) != 1 ||
          EVP_EncryptUpdate(cipher_, nullptr, &out, packet, static_cast<int>(*header)) != 1 ||
          EVP_EncryptUpdate(cipher_, payload, &out, payload, payload_len) != 1 ||
          EVP_EncryptFinal_ex(cipher_, payload + out, &out) != 1 ||
          EVP_CIPHER_CTX_ctrl(cipher_, EVP_CTRL_GCM_GET_TAG, 16, packet + *len) != 1)
        return false;
      *len += 16;
    } else {
      const auto iv = ctr_iv(packet, index);
      if (EVP_EncryptInit_ex(cipher_, nullptr, nullptr, nullptr, iv.data()) != 1 ||
          EVP_EncryptUpdate(cipher_, payload, &out, payload, payload_len) != 1)
        return false;
      std::array<uint8_t, 20> tag{};
      if (!hmac(packet, static_cast<size_t>(*len), roc, tag)) return false;
      std::copy_n(tag.begin(), 10, packet + *len);
      *len += 10;
    }
    accept(packet, index);
    return true;
  }

  // Checks the tag of the SRTP packet in `packet[0, *len)`, decrypts its
  // payload and strips the tag. False, with the packet left unused, for a
  // forged, damaged or replayed packet.
  bool unprotect(uint8_t* packet, int* len) {
    const int tag_len = gcm_ ? 16 : 10;
    const auto header = header_length(packet, *len - tag_len);
    if (!header) return false;
    const uint64_t index = estimate(packet);
    if (!fresh(packet, index)) return false;
    const auto roc = static_cast<uint32_t>(index >> 16);
    const int sealed = *len - tag_len;
    uint8_t* payload = packet + *header;
    const int payload_len = sealed - static_cast<int>(*header);
    int out = 0;
    if (gcm_) {
      const auto iv = gcm_iv(packet, roc);
      if (EVP_DecryptInit_ex(cipher_, nullptr, nullptr, nullptr, iv.data()) != 1 ||
          EVP_CIPHER_CTX_ctrl(cipher_, EVP_CTRL_GCM_SET_TAG, 16, packet + sealed) != 1 ||
          EVP_DecryptUpdate(cipher_, nullptr, &out, packet, static_cast<int>(*header)) != 1 ||
          EVP_DecryptUpdate(cipher_, payload, &out, payload, payload_len) != 1 ||
          EVP_DecryptFinal_ex(cipher_, payload + out, &out) != 1)
        return false;
    } else {
      std::array<uint8_t, 20> tag{};
      if (!hmac(packet, static_cast<size_t>(sealed), roc, tag) || CRYPTO_memcmp(tag.data(), packet + sealed, 10) != 0)
        return false;
      const auto iv = ctr_iv(packet, index);
      if (EVP_EncryptInit_ex(cipher_, nullptr, nullptr, nullptr, iv.data()) != 1 ||
          EVP_EncryptUpdate(cipher_, payload, &out, payload, payload_len) != 1)
        return false;
    }
    *len = sealed;
    accept(packet, index);
    return true;
  }

 private:
  // RFC 3711's key derivation at rate 0: AES-CM under the master key from
  // the master salt with the label in its eighth byte.
  static void derive(std::span<const uint8_t> key, const std::array<uint8_t, 14>& salt, uint8_t label,
                     std::span<uint8_t> out) {
    std::array<uint8_t, 16> iv{};
    std::copy(salt.begin(), salt.end(), iv.begin());
    iv[7] ^= label;
    std::array<uint8_t, 32> zeros{};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    if (ctx == nullptr || out.size() > zeros.size() ||
        EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key.data(), iv.data()) != 1 ||
        EVP_EncryptUpdate(ctx, out.data(), &n, zeros.data(), static_cast<int>(out.size())) != 1)
      std::abort();
    EVP_CIPHER_CTX_free(ctx);
  }

  // The fixed header, its CSRCs and its extension; none for a packet too short or not version 2.
  static std::optional<size_t> header_length(const uint8_t* packet, int len) {
    if (len < 12 || (packet[0] >> 6) != 2) return std::nullopt;
    size_t n = 12 + 4 * size_t{packet[0] & 0x0fu};
    if ((packet[0] & 0x10u) != 0) {
      if (static_cast<size_t>(len) < n + 4) return std::nullopt;
      n += 4 + 4 * ((size_t{packet[n + 2]} << 8) | packet[n + 3]);
    }
    if (static_cast<size_t>(len) < n) return std::nullopt;
    return n;
  }

  static uint32_t ssrc_of(const uint8_t* packet) {
    return (uint32_t{packet[8]} << 24) | (uint32_t{packet[9]} << 16) | (uint32_t{packet[10]} << 8) | packet[11];
  }

  // The packet's 48-bit index from its sequence number and the highest index
  // so far; the first packet of the stream starts the rollover counter at 0.
  uint64_t estimate(const uint8_t* packet) const {
    const uint16_t seq = static_cast<uint16_t>((packet[2] << 8) | packet[3]);
    if (!started_) return seq;
    const uint16_t s_l = static_cast<uint16_t>(highest_);
    uint64_t roc = highest_ >> 16;
    if (s_l < 32768) {
      if (seq > s_l && seq - s_l > 32768 && roc > 0) --roc;
    } else if (seq < s_l - 32768) {
      ++roc;
    }
    return (roc << 16) | seq;
  }

  // Whether `index` is newer than the window or inside it and not yet seen;
  // the first packet fixes the stream's SSRC.
  bool fresh(const uint8_t* packet, uint64_t index) const {
    if (!started_) return true;
    if (ssrc_of(packet) != ssrc_) return false;
    if (index > highest_) return true;
    const uint64_t back = highest_ - index;
    return back < kWindow && !window_[back];
  }

  void accept(const uint8_t* packet, uint64_t index) {
    if (!started_) {
      started_ = true;
      ssrc_ = ssrc_of(packet);
      highest_ = index;
      window_.reset();
      window_[0] = true;
      return;
    }
    if (index > highest_) {
      const uint64_t ahead = index - highest_;
      window_ = ahead >= kWindow ? std::bitset<kWindow>() : window_ << ahead;
      highest_ = index;
      window_[0] = true;
    } else {
      window_[highest_ - index] = true;
    }
  }

  // The CTR IV: the session salt, the SSRC at bytes 4-7 and the index at bytes 8-13.
  std::array<uint8_t, 16> ctr_iv(const uint8_t* packet, uint64_t index) const {
    std::array<uint8_t, 16> iv{};
    std::copy_n(salt_.begin(), 14, iv.begin());
    for (int i = 0; i < 4; ++i) iv[4 + i] ^= packet[8 + i];
    for (int i = 0; i < 6; ++i) iv[8 + i] ^= static_cast<uint8_t>(index >> (40 - 8 * i));
    return iv;
  }

  // The GCM IV: 00 00, SSRC, ROC and sequence number, over the 12-byte session salt.
  std::array<uint8_t, 12> gcm_iv(const uint8_t* packet, uint32_t roc) const {
    std::array<uint8_t, 12> iv{};
    for (int i = 0; i < 4; ++i) iv[2 + i] = packet[8 + i];
    for (int i = 0; i < 4; ++i) iv[6 + i] = static_cast<uint8_t>(roc >> (24 - 8 * i));
    iv[10] = packet[2];
    iv[11] = packet[3];
    for (int i = 0; i < 12; ++i) iv[i] ^= salt_[i];
    return iv;
  }

  // HMAC-SHA1 of the authenticated part then the rollover counter, from the pre-keyed context.
  bool hmac(const uint8_t* packet, size_t len, uint32_t roc, std::array<uint8_t, 20>& tag) {
    const std::array<uint8_t, 4> roc_bytes{static_cast<uint8_t>(roc >> 24), static_cast<uint8_t>(roc >> 16),
                                           static_cast<uint8_t>(roc >> 8), static_cast<uint8_t>(roc)};
    size_t n = 0;
    return EVP_MAC_init(mac_, nullptr, 0, nullptr) == 1 && EVP_MAC_update(mac_, packet, len) == 1 &&
           EVP_MAC_update(mac_, roc_bytes.data(), roc_bytes.size()) == 1 &&
           EVP_MAC_final(mac_, tag.data(), &n, tag.size()) == 1 && n == tag.size();
  }

  static constexpr size_t kWindow = 128;
  bool gcm_;
  std::array<uint8_t, 14> salt_{};
  EVP_CIPHER_CTX* cipher_ = nullptr;
  EVP_MAC_CTX* mac_ = nullptr;
  bool started_ = false;
  uint32_t ssrc_ = 0;
  uint64_t highest_ = 0;
  std::bitset<kWindow> window_;
};

}  // namespace tovrek::engine::bench
