#include "tovrek-nat/stun/writer.hpp"

namespace tovrek::nat {

namespace {
constexpr size_t kInitialCapacity = 84;
}  // namespace

Bytes encode_address(const SocketAddress& address) {
  const IpAddress& ip = address.ip();
  Bytes out;
  out.reserve(4 + ip.size());
  ByteWriter w(out);
  w.u8(0).u8(ip.is_v4() ? 1 : 2).u16(address.port()).bytes(ByteSpan(ip.data(), ip.size()));
  return out;
}

StunWriter::StunWriter(StunClass stun_class, uint16_t method, const TransactionId& transaction_id)
    : transaction_id_(transaction_id) {
  bytes_.reserve(kInitialCapacity);
  ByteWriter w(bytes_);
  w.u16(stun_message_type(stun_class, method)).u16(0).u32(kStunMagicCookie).bytes(transaction_id);
}

void StunWriter::set_length(size_t length_field) { store_be16(bytes_.data() + 2, static_cast<uint16_t>(length_field)); }

StunWriteResult StunWriter::append_attribute(uint16_t type, ByteSpan value) {
  size_t len = value.size();
  if (len > kStunMaxLengthField) return make_unexpected(StunWriteError::attribute_too_long(type, len));
  size_t padded = (len + 3) & ~size_t{3};
  size_t new_length = bytes_.size() + 4 + padded - kStunHeaderSize;
  if (new_length > kStunMaxLengthField) return make_unexpected(StunWriteError::message_too_long(new_length));
  ByteWriter w(bytes_);
  w.u16(type).u16(static_cast<uint16_t>(len)).bytes(value).zeros(padded - len);
  set_length(new_length);
  return {};
}

StunWriteResult StunWriter::check_stage(uint16_t type) const {
  switch (stage_) {
    case Stage::Open: return {};
    case Stage::AfterIntegrity:
      if (type == attr::MessageIntegritySha256 || type == attr::Fingerprint) return {};
      break;
    case Stage::AfterIntegritySha256:
      if (type == attr::Fingerprint) return {};
      break;
    case Stage::Finished: break;
  }
  return make_unexpected(StunWriteError::attribute_not_allowed(type));
}

StunWriteResult StunWriter::add_attribute(uint16_t type, ByteSpan value) {
  if (auto ok = check_stage(type); !ok) return ok;
  return append_attribute(type, value);
}

StunWriteResult StunWriter::add_xor_address(uint16_t type, const SocketAddress& address) {
  if (auto ok = check_stage(type); !ok) return ok;
  Bytes value = encode_address(address);
  uint8_t cookie[4];
  store_be32(cookie, kStunMagicCookie);
  value[2] ^= cookie[0];
  value[3] ^= cookie[1];
  for (size_t i = 0; i < 4; ++i) value[4 + i] ^= cookie[i];
  if (value.size() == 20) {
    for (size_t i = 0; i < 12; ++i) value[8 + i] ^= transaction_id_[i];
  }
  return append_attribute(type, value);
}

StunWriteResult StunWriter::add_error_code(uint16_t code, std::string_view reason) {
  if (stage_ != Stage::Open) return make_unexpected(StunWriteError::attribute_not_allowed(attr::ErrorCode));
  uint16_t cls = code / 100;
  if (cls < 3 || cls > 6) return make_unexpected(StunWriteError::bad_error_code(code));
  Bytes value;
  value.reserve(4 + reason.size());
  ByteWriter w(value);
  w.u8(0).u8(0).u8(static_cast<uint8_t>(cls)).u8(static_cast<uint8_t>(code - cls * 100)).text(reason);
  return append_attribute(attr::ErrorCode, value);
}

StunWriteResult StunWriter::add_unknown_attributes(std::span<const uint16_t> types) {
  if (stage_ != Stage::Open) return make_unexpected(StunWriteError::attribute_not_allowed(attr::UnknownAttributes));
  Bytes value;
  value.reserve(types.size() * 2);
  ByteWriter w(value);
  for (uint16_t t : types) w.u16(t);
  return append_attribute(attr::UnknownAttributes, value);
}

}  // namespace tovrek::nat
