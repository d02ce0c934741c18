#pragma once
// A checked, read-only view of one received STUN message (RFC 8489) with typed
// lookups. Nothing is copied: lookups answer slices of the datagram, which must
// outlive the view.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-nat/stun/attributes.hpp"

namespace tovrek::nat {

// Why a datagram is not a well-formed STUN message. No text: callers decide.
struct StunParseError {
  enum class Kind : uint8_t {
    TooShort,            // length
    NotStun,
    BadCookie,           // value
    LengthMismatch,      // length (message), datagram_length
    BadLength,           // length (the length field)
    AttributeOverrun,    // offset, needed, remaining
    BadAttributeLength,  // type, length
    BadAddress,          // type
    BadErrorCode,        // error_class, number
  };
  Kind kind = Kind::TooShort;
  size_t length = 0;
  size_t datagram_length = 0;
  uint32_t value = 0;
  size_t offset = 0;
  size_t needed = 0;
  size_t remaining = 0;
  uint16_t type = 0;
  uint8_t error_class = 0;
  uint8_t number = 0;

  static StunParseError too_short(size_t length) { return {.kind = Kind::TooShort, .length = length}; }
  static StunParseError not_stun() { return {.kind = Kind::NotStun}; }
  static StunParseError bad_cookie(uint32_t value) { return {.kind = Kind::BadCookie, .value = value}; }
  static StunParseError length_mismatch(size_t message, size_t datagram) {
    return {.kind = Kind::LengthMismatch, .length = message, .datagram_length = datagram};
  }
  static StunParseError bad_length(size_t length) { return {.kind = Kind::BadLength, .length = length}; }
  static StunParseError attribute_overrun(size_t offset, size_t needed, size_t remaining) {
    return {.kind = Kind::AttributeOverrun, .offset = offset, .needed = needed, .remaining = remaining};
  }
  static StunParseError bad_attribute_length(uint16_t type, size_t length) {
    return {.kind = Kind::BadAttributeLength, .length = length, .type = type};
  }
  static StunParseError bad_address(uint16_t type) { return {.kind = Kind::BadAddress, .type = type}; }
  static StunParseError bad_error_code(uint8_t error_class, uint8_t number) {
    return {.kind = Kind::BadErrorCode, .error_class = error_class, .number = number};
  }
  bool operator==(const StunParseError&) const = default;
};

// Comprehension-required attributes this end does not know: the first 8 types
// in message order, and whether more were seen.
struct UnknownAttributes {
  std::array<uint16_t, 8> types{};
  uint8_t count = 0;
  bool overflow = false;
  std::span<const uint16_t> list() const { return {types.data(), count}; }
  bool operator==(const UnknownAttributes&) const = default;
};

enum class IntegrityKind : uint8_t { None, Sha1, Sha256 };

// One attribute as found in a message: its header's offset and its value.
struct StunAttribute {
  uint16_t type = 0;
  size_t offset = 0;
  ByteSpan value;
};

struct StunErrorCode {
  uint16_t code = 0;
  ByteSpan reason;
};

class StunMessage {
 public:
  // Bytes after the message's own extent are allowed.
  static Result<StunMessage, StunParseError> parse(ByteSpan datagram);
  // The message must fill the datagram exactly.
  static Result<StunMessage, StunParseError> parse_whole(ByteSpan datagram);

  ByteSpan bytes() const { return bytes_; }
  // 20 plus the header's length field.
  size_t length() const { return length_; }
  const TransactionId& transaction_id() const { return transaction_id_; }
  uint16_t method() const { return method_; }
  StunClass stun_class() const { return class_; }
  IntegrityKind integrity_kind() const { return integrity_kind_; }
  size_t integrity_end() const { return integrity_end_; }

  // The first attribute of this type that counts (inside the integrity window,
  // FINGERPRINT anywhere, a MESSAGE-INTEGRITY-SHA256 after a first
  // MESSAGE-INTEGRITY too).
  std::optional<StunAttribute> find(uint16_t type) const;
  // Every attribute of this type that counts, in message order.
  std::vector<StunAttribute> find_all(uint16_t type) const;

  std::optional<StunErrorCode> error_code() const;
  bool has_integrity() const;
  bool has_use_candidate() const;
  std::optional<ByteSpan> username() const;
  std::optional<SocketAddress> xor_mapped_address() const;
  std::optional<SocketAddress> mapped_address() const;
  std::optional<SocketAddress> alternate_server() const;
  std::optional<UnknownAttributes> unknown_required_attributes() const;

 private:
  StunMessage() = default;
  bool counts(uint16_t type, size_t offset) const;

  ByteSpan bytes_;
  size_t length_ = 0;
  TransactionId transaction_id_{};
  uint16_t method_ = 0;
  StunClass class_ = StunClass::Request;
  IntegrityKind integrity_kind_ = IntegrityKind::None;
  size_t integrity_end_ = 0;
};

// An XOR-encoded address value; none when its length does not fit its family.
std::optional<SocketAddress> decode_xor_address(ByteSpan value, const TransactionId& transaction_id);
// A plain address value (MAPPED-ADDRESS, ALTERNATE-SERVER).
std::optional<SocketAddress> decode_address(ByteSpan value);

// What arrived on a media socket, by its first byte (RFC 7983).
enum class DatagramKind : uint8_t { Stun = 0, Dtls = 1, Rtp = 2, Other = 3 };
DatagramKind classify_datagram(ByteSpan bytes);

}  // namespace tovrek::nat
