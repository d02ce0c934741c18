#pragma once
// The stack's DTLS-SRTP identity: one self-signed P-256 certificate with its
// key and fingerprint, made on first need, shared by every call that takes it
// and replaced a day before it expires. A call keeps the identity it took.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-crypto/p256.hpp"
#include "tovrek/session/media_error.hpp"
#include "tovrek/session/media_tables.hpp"
#include "tovrek/session/wall_clock.hpp"

namespace tovrek::session {

struct DtlsIdentity {
  Bytes certificate;        // DER
  std::string fingerprint;  // "sha-256 AB:CD:..." as a=fingerprint carries it
  crypto::P256PrivateKey key;
  uint64_t not_after = 0;  // Unix seconds
};

inline constexpr std::string_view kDtlsCommonName = "Tovrek DTLS-SRTP";

// A certificate serial from one 32-byte draw: its first 16 bytes, the top
// bit cleared, never all zero.
std::array<uint8_t, 16> dtls_serial_from_draw(const std::array<uint8_t, 32>& draw);

// The call's own identity when `existing_call` and its record holds one;
// else the stack's, made anew when it has under a day left by the wall clock
// (none: 1970). DtlsIdentity when no key or certificate could be made (the
// slot is left as it was).
Result<std::shared_ptr<const DtlsIdentity>, MediaError> dtls_identity_create(
    MediaTables& tables, bool existing_call, uint32_t call_id, Instant now,
    const std::optional<ua::WallClock>& wall_clock);

}  // namespace tovrek::session
