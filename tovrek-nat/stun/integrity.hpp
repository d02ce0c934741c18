#pragma once
// MESSAGE-INTEGRITY (HMAC-SHA1), MESSAGE-INTEGRITY-SHA256 and FINGERPRINT on
// received messages, the long-term credential key, the nonce's security
// feature bits and the unauthenticated 400 answer. Writing them is done by
// StunWriter (writer.hpp).
#include <array>
#include <cstdint>
#include <optional>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/secret.hpp"
#include "tovrek-nat/stun/message.hpp"

namespace tovrek::nat {

enum class IntegrityCheck : uint8_t { Absent, Valid, Invalid };

// The numbers of PASSWORD-ALGORITHM and PASSWORD-ALGORITHMS.
enum class PasswordAlgorithm : uint16_t { Md5 = 1, Sha256 = 2 };

// A long-term credential key: 16 bytes used for Md5, 32 for Sha256. Wiped when dropped.
struct LongTermKey {
  PasswordAlgorithm algorithm = PasswordAlgorithm::Md5;
  SecretArray<32> key;

  ByteSpan bytes() const { return key.span().first(algorithm == PasswordAlgorithm::Md5 ? 16 : 32); }
};

inline std::string to_string(const LongTermKey&) { return "REDACTED"; }

// Short-term credentials pass the password's bytes as the key.
IntegrityCheck verify_message_integrity_sha1(const StunMessage& message, ByteSpan key);
// Accepts a truncated value (16 to 28 bytes) that matches the MAC's beginning.
IntegrityCheck verify_message_integrity_sha256(const StunMessage& message, ByteSpan key);
IntegrityCheck check_fingerprint(const StunMessage& message);
// SHA-256 when the message carries it, else SHA-1; only Valid is true.
bool verify_message_integrity(const StunMessage& message, const LongTermKey& key);

// MD5 or SHA-256 of "user:realm:password" as raw bytes (no normalisation).
LongTermKey long_term_key(ByteSpan username, ByteSpan realm, ByteSpan password, PasswordAlgorithm algorithm);

// The 24 feature bits after the "obMatJos2" nonce cookie, most significant first.
std::optional<std::array<uint8_t, 3>> nonce_security_features(ByteSpan nonce);

// An error response with code 400 and neither integrity attribute.
bool is_unauthenticated_bad_request(const StunMessage& message);

}  // namespace tovrek::nat
