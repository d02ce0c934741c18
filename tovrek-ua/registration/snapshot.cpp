/*
 * Turns a registration snapshot into bytes and back. Writing checks only that both texts fit their
 * 16-bit lengths, then puts out the fields in a fixed order. Reading takes them in the same order,
 * so the two functions must change together, and it ends by checking the Call-ID's characters. The
 * foreign-address and never-registers errors are worded here but not raised here.
 */
#include "tovrek-ua/registration/snapshot.hpp"

#include "tovrek-core/message/token.hpp"

namespace tovrek::ua {
namespace {

constexpr std::string_view kSnapshotMagic = "QKVT";
constexpr uint16_t kSnapshotVersion = 1;
// 4 + 2 + 4 + 4 + 4 + 2 bytes.
constexpr size_t kSnapshotHeader = 20;  // magic to the Call-ID length

bool is_call_id_word_byte(char c) {
  if (core::is_token_byte(c)) return true;
  switch (c) {
    case '(': case ')': case '<': case '>': case ':': case '\\': case '"': case '/': case '[': case ']': case '?':
    case '{': case '}':
      return true;
    default:
      return false;
  }
}

bool is_call_id_word(std::string_view word) {
  if (word.empty()) return false;
  for (char c : word)
    if (!is_call_id_word_byte(c)) return false;
  return true;
}

}  // namespace

std::string to_string(const SnapshotError& error) {
  using K = SnapshotError::Kind;
  switch (error.kind) {
    case K::NotASnapshot: return "not a registration snapshot";
    case K::NewerVersion: return "snapshot version " + std::to_string(error.version) + " is newer than this build";
    case K::Truncated: return "the snapshot is truncated or has trailing bytes";
    case K::ForeignAddressOfRecord: return "the snapshot belongs to another address of record";
    case K::NeverRegisters: return "the account never registers, so there is no binding to restore";
  }
  // Reached only by a kind outside the enum.
  return "not a registration snapshot";
}

// Splits at the first '@'. "a@" fails on its empty second word, and "a@b@c" fails because "b@c"
// holds an '@', which is no word byte.
bool is_call_id_text(std::string_view text) {
  const size_t at = text.find('@');
  if (at == std::string_view::npos) return is_call_id_word(text);
  return is_call_id_word(text.substr(0, at)) && is_call_id_word(text.substr(at + 1));
}

std::optional<Bytes> write_snapshot(const RegistrationSnapshot& s) {
  // Without this the casts below would cut the lengths short and the reader would split the texts
  // in the wrong place.
  if (s.call_id.size() > UINT16_MAX || s.aor.size() > UINT16_MAX) return std::nullopt;
  Bytes out;
  out.reserve(kSnapshotHeader + 2 + s.call_id.size() + s.aor.size());
  ByteWriter w(out);
  w.text(kSnapshotMagic).u16(kSnapshotVersion).u32(s.cseq).u32(s.expiry_secs).u32(s.seconds_left);
  w.u16(static_cast<uint16_t>(s.call_id.size())).text(s.call_id);
  w.u16(static_cast<uint16_t>(s.aor.size())).text(s.aor);
  return out;
}

Result<RegistrationSnapshot, SnapshotError> read_snapshot(ByteSpan bytes) {
  using K = SnapshotError::Kind;
  // This size check is what lets the reads up to the Call-ID length be dereferenced unchecked: the
  // 16 bytes after the magic are exactly 2 + 4 + 4 + 4 + 2.
  if (bytes.size() < kSnapshotHeader || as_text(bytes.first(4)) != kSnapshotMagic)
    return make_unexpected(SnapshotError{K::NotASnapshot});
  ByteReader r(bytes.subspan(4));
  RegistrationSnapshot s;
  const uint16_t version = *r.u16();
  if (version != kSnapshotVersion) return make_unexpected(SnapshotError{K::NewerVersion, version});
  s.cseq = *r.u32();
  s.expiry_secs = *r.u32();
  s.seconds_left = *r.u32();
  const uint16_t n = *r.u16();
  auto call_id = r.bytes(n);
  if (!call_id) return make_unexpected(SnapshotError{K::Truncated});
  auto m = r.u16();
  // The address must fill the rest exactly: a length of 5 with 4 or 6 bytes left is refused.
  if (!m || r.remaining() != *m) return make_unexpected(SnapshotError{K::Truncated});
  s.call_id = as_text(*call_id);
  s.aor = as_text(r.rest());
  // Restored as it stands into every REGISTER: a CR, LF or blank would
  // write header lines of its own.
  if (!is_call_id_text(s.call_id)) return make_unexpected(SnapshotError{K::NotASnapshot});
  return s;
}

}  // namespace tovrek::ua
