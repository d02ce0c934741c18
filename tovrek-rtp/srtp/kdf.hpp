#pragma once
// The SRTP key derivation (RFC 3711 section 4.3, the AES-CM PRF): session keys
// from a master key and salt, a label and r = index >> kdr.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "tovrek-base/secret.hpp"
#include "tovrek-rtp/srtp/keys.hpp"

namespace tovrek::rtp {

inline constexpr uint8_t kLabelRtpEncryption = 0;
inline constexpr uint8_t kLabelRtpAuthentication = 1;
inline constexpr uint8_t kLabelRtpSalt = 2;
inline constexpr uint8_t kLabelRtcpEncryption = 3;
inline constexpr uint8_t kLabelRtcpAuthentication = 4;
inline constexpr uint8_t kLabelRtcpSalt = 5;

inline constexpr size_t kSrtpAuthKeyLength = 20;

// `length` bytes of the PRF keystream under the master key (16 bytes: AES-128,
// 32: AES-256; any other length gives no bytes) for the label and the 48-bit r.
SecretBytes srtp_kdf(const SrtpMasterKey& master, uint8_t label, uint64_t r, size_t length);

struct SrtpSessionKeys {
  SecretBytes encryption;
  SecretBytes salt;
  std::optional<SecretBytes> authentication;  // HMAC suites
};

struct SrtpLabels {
  uint8_t encryption, authentication, salt;
};
inline constexpr SrtpLabels kSrtpLabels{kLabelRtpEncryption, kLabelRtpAuthentication, kLabelRtpSalt};
inline constexpr SrtpLabels kSrtcpLabels{kLabelRtcpEncryption, kLabelRtcpAuthentication, kLabelRtcpSalt};

// r = index >> n with a rate 2^n, else 0.
uint64_t srtp_kdf_r(std::optional<uint8_t> rate, uint64_t index);

// The encryption key, salt and (auth_len > 0) authentication key for an index.
SrtpSessionKeys srtp_session_keys(const SrtpMasterKey& master, std::optional<uint8_t> rate, uint64_t index,
                                  size_t key_len, size_t salt_len, size_t auth_len, SrtpLabels labels);

}  // namespace tovrek::rtp
