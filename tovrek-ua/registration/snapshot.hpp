#pragma once
// The registration snapshot: a live binding written down so that a later
// process can take it over. Version 1, big-endian:
//   "QKVT" | version u16 | CSeq u32 | expiry asked u32 | seconds left u32 |
//   Call-ID length u16 | Call-ID | address-of-record length u16 | address of record
#include <cstdint>
#include <string>
#include <string_view>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"

namespace tovrek::ua {

// Why a snapshot was refused, in the order the checks run.
struct SnapshotError {
  enum class Kind : uint8_t { NotASnapshot, NewerVersion, Truncated, ForeignAddressOfRecord, NeverRegisters };
  Kind kind = Kind::NotASnapshot;
  uint16_t version = 0;  // NewerVersion only

  bool operator==(const SnapshotError&) const = default;
};
// The fixed sentence of each kind.
std::string to_string(const SnapshotError& error);

// The fields of one snapshot; the texts borrow from the bytes they were read from.
struct RegistrationSnapshot {
  uint32_t cseq = 0;
  uint32_t expiry_secs = 0;
  uint32_t seconds_left = 0;
  std::string_view call_id;
  std::string_view aor;
};

// The snapshot's bytes: exactly 22 bytes plus the two texts. Texts longer
// than 65535 bytes are not written (none).
std::optional<Bytes> write_snapshot(const RegistrationSnapshot& snapshot);

// Reads the layout only: magic, version, lengths, and a Call-ID that a
// Call-ID field could carry (RFC 3261 `word [ "@" word ]`). Whether the
// address of record is a URI, and whose, is the caller's to check.
Result<RegistrationSnapshot, SnapshotError> read_snapshot(ByteSpan bytes);

// RFC 3261 callid: word [ "@" word ], no blanks, nothing else.
bool is_call_id_text(std::string_view text);

}  // namespace tovrek::ua
