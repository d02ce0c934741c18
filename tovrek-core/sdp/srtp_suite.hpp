#pragma once
// The seven SRTP protection suites, defined once for the whole stack: their
// SDES names, master key and salt lengths, and the tag lengths SRTP and SRTCP
// append. The SDP layer names them in a=crypto; the RTP layer protects with them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovrek::core {

// Numbered as stored and as SDES lists them.
enum class SrtpSuite : uint8_t {
  AesCm80 = 0,        // AES_CM_128_HMAC_SHA1_80
  AesCm32 = 1,        // AES_CM_128_HMAC_SHA1_32
  AesF8 = 2,          // F8_128_HMAC_SHA1_80
  Aes256Cm80 = 3,     // AES_256_CM_HMAC_SHA1_80
  Aes256Cm32 = 4,     // AES_256_CM_HMAC_SHA1_32
  AeadAes128Gcm = 5,  // AEAD_AES_128_GCM
  AeadAes256Gcm = 6,  // AEAD_AES_256_GCM
};

inline constexpr size_t kSrtpSuiteCount = 7;

enum class SrtpTransform : uint8_t { AesCm, AesF8, AesGcm };

struct SrtpSuiteInfo {
  std::string_view name;  // the SDES name
  uint8_t key_len;        // master key bytes
  uint8_t salt_len;       // master salt bytes
  uint8_t srtp_tag_len;   // authentication tag of an SRTP packet
  uint8_t srtcp_tag_len;  // authentication tag of an SRTCP packet
  SrtpTransform transform;
  bool aead;  // GCM suites authenticate and encrypt in one; the others are HMAC-SHA1 suites
};

constexpr SrtpSuiteInfo srtp_suite_info(SrtpSuite suite) {
  constexpr SrtpSuiteInfo kTable[kSrtpSuiteCount] = {
      {"AES_CM_128_HMAC_SHA1_80", 16, 14, 10, 10, SrtpTransform::AesCm, false},
      {"AES_CM_128_HMAC_SHA1_32", 16, 14, 4, 10, SrtpTransform::AesCm, false},
      {"F8_128_HMAC_SHA1_80", 16, 14, 10, 10, SrtpTransform::AesF8, false},
      {"AES_256_CM_HMAC_SHA1_80", 32, 14, 10, 10, SrtpTransform::AesCm, false},
      {"AES_256_CM_HMAC_SHA1_32", 32, 14, 4, 10, SrtpTransform::AesCm, false},
      {"AEAD_AES_128_GCM", 16, 12, 16, 16, SrtpTransform::AesGcm, true},
      {"AEAD_AES_256_GCM", 32, 12, 16, 16, SrtpTransform::AesGcm, true},
  };
  return kTable[static_cast<size_t>(suite) < kSrtpSuiteCount ? static_cast<size_t>(suite) : 0];
}

constexpr std::string_view srtp_suite_name(SrtpSuite suite) { return srtp_suite_info(suite).name; }
// Master key and salt together, as SDES carries them inline: 30, 30, 30, 46, 46, 28, 44.
constexpr size_t srtp_key_salt_len(SrtpSuite suite) {
  return size_t{srtp_suite_info(suite).key_len} + srtp_suite_info(suite).salt_len;
}
// The suite whose SDES name equals the text ignoring ASCII case.
std::optional<SrtpSuite> srtp_suite_from_name(std::string_view name);
// The suite numbered so, for 0 to 6.
std::optional<SrtpSuite> srtp_suite_from_id(uint8_t id);

inline std::string to_string(SrtpSuite suite) { return std::string(srtp_suite_name(suite)); }

}  // namespace tovrek::core
