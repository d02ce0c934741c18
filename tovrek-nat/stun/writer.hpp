#pragma once
// Builds one STUN message attribute by attribute. The header's length field
// always describes the message as it stands; the stage keeps the integrity
// attributes and FINGERPRINT last, in the order the protocol requires.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-nat/stun/attributes.hpp"

namespace tovrek::nat {

// A writer's refusal. It has no text: each caller maps it into its own error.
struct StunWriteError {
  enum class Kind : uint8_t { AttributeNotAllowed, AttributeTooLong, MessageTooLong, BadErrorCode };
  Kind kind = Kind::AttributeNotAllowed;
  uint16_t type = 0;   // AttributeNotAllowed, AttributeTooLong
  size_t length = 0;   // AttributeTooLong (value length), MessageTooLong (length field)
  uint16_t code = 0;   // BadErrorCode

  static StunWriteError attribute_not_allowed(uint16_t type) { return {Kind::AttributeNotAllowed, type, 0, 0}; }
  static StunWriteError attribute_too_long(uint16_t type, size_t length) {
    return {Kind::AttributeTooLong, type, length, 0};
  }
  static StunWriteError message_too_long(size_t length) { return {Kind::MessageTooLong, 0, length, 0}; }
  static StunWriteError bad_error_code(uint16_t code) { return {Kind::BadErrorCode, 0, 0, code}; }
  bool operator==(const StunWriteError&) const = default;
};

using StunWriteResult = Result<void, StunWriteError>;

// The plain 8-byte (IPv4) or 20-byte (IPv6) value of an address attribute.
Bytes encode_address(const SocketAddress& address);

class StunWriter {
 public:
  enum class Stage : uint8_t { Open, AfterIntegrity, AfterIntegritySha256, Finished };

  // The 20-byte header with length 0; room for 84 bytes is taken at once, which
  // holds every Binding request and response of the component.
  StunWriter(StunClass stun_class, uint16_t method, const TransactionId& transaction_id);

  // Appends whatever the stage (for attributes that precede any integrity attribute).
  StunWriteResult append_attribute(uint16_t type, ByteSpan value);
  // The same after the stage check.
  StunWriteResult add_attribute(uint16_t type, ByteSpan value);
  // XOR-MAPPED-ADDRESS, XOR-PEER-ADDRESS or XOR-RELAYED-ADDRESS.
  StunWriteResult add_xor_address(uint16_t type, const SocketAddress& address);
  // Both need the stage Open.
  StunWriteResult add_error_code(uint16_t code, std::string_view reason);
  StunWriteResult add_unknown_attributes(std::span<const uint16_t> types);
  // MESSAGE-INTEGRITY (HMAC-SHA1), MESSAGE-INTEGRITY-SHA256 (full 32 bytes) and
  // FINGERPRINT; see integrity.hpp for the verifying side.
  StunWriteResult add_message_integrity(ByteSpan key);
  StunWriteResult add_message_integrity_sha256(ByteSpan key);
  StunWriteResult finish_fingerprint();

  const Bytes& bytes() const { return bytes_; }
  Bytes take() { return std::move(bytes_); }
  Stage stage() const { return stage_; }
  const TransactionId& transaction_id() const { return transaction_id_; }

 private:
  StunWriteResult check_stage(uint16_t type) const;
  void set_length(size_t length_field);

  Bytes bytes_;
  TransactionId transaction_id_;
  Stage stage_ = Stage::Open;
};

}  // namespace tovrek::nat
