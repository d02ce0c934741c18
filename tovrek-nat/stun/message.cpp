#include "tovrek-nat/stun/message.hpp"

#include <algorithm>

namespace tovrek::nat {

namespace {

size_t padded(size_t len) { return (len + 3) & ~size_t{3}; }

bool is_address_type(uint16_t type) {
  return type == attr::MappedAddress || type == attr::XorPeerAddress || type == attr::XorRelayedAddress ||
         type == attr::XorMappedAddress || type == attr::AlternateServer;
}

// Walks the attributes of message bytes [20, end); stops at the first that does not fit.
template <class F>
void walk(ByteSpan bytes, size_t end, F&& f) {
  size_t off = kStunHeaderSize;
  while (off + 4 <= end) {
    uint16_t type = load_be16(bytes.data() + off);
    size_t len = load_be16(bytes.data() + off + 2);
    size_t size = 4 + padded(len);
    if (size > end - off) return;
    if (!f(StunAttribute{type, off, bytes.subspan(off + 4, len)})) return;
    off += size;
  }
}

std::optional<StunParseError> check_attribute(const StunAttribute& a) {
  size_t len = a.value.size();
  auto bad_len = [&] { return StunParseError::bad_attribute_length(a.type, len); };
  if (is_address_type(a.type)) {
    if (len < 2) return StunParseError::bad_address(a.type);
    uint8_t family = a.value[1];
    if ((family == 1 && len == 8) || (family == 2 && len == 20)) return std::nullopt;
    return StunParseError::bad_address(a.type);
  }
  switch (a.type) {
    case attr::MessageIntegrity:
      if (len != 20) return bad_len();
      break;
    case attr::ErrorCode: {
      if (len < 4) return bad_len();
      uint8_t cls = a.value[2] & 7;
      uint8_t number = a.value[3];
      if (cls < 3 || cls > 6 || number > 99) return StunParseError::bad_error_code(cls, number);
      break;
    }
    case attr::UnknownAttributes:
      if (len % 2 != 0) return bad_len();
      break;
    case attr::ChannelNumber: case attr::Lifetime: case attr::RequestedAddressFamily:
    case attr::RequestedTransport: case attr::Priority: case attr::AdditionalAddressFamily:
    case attr::Fingerprint:
      if (len != 4) return bad_len();
      break;
    case attr::EvenPort:
      if (len != 1) return bad_len();
      break;
    case attr::DontFragment: case attr::UseCandidate:
      if (len != 0) return bad_len();
      break;
    case attr::MessageIntegritySha256:
      if (len < 16 || len > 32 || len % 4 != 0) return bad_len();
      break;
    case attr::PasswordAlgorithm: case attr::AddressErrorCode:
      if (len < 4) return bad_len();
      break;
    case attr::ReservationToken: case attr::Icmp: case attr::IceControlled: case attr::IceControlling:
      if (len != 8) return bad_len();
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace

Result<StunMessage, StunParseError> StunMessage::parse(ByteSpan datagram) {
  if (datagram.size() < kStunHeaderSize) return make_unexpected(StunParseError::too_short(datagram.size()));
  uint16_t type = load_be16(datagram.data());
  if (type >= 0x4000) return make_unexpected(StunParseError::not_stun());
  uint32_t cookie = load_be32(datagram.data() + 4);
  if (cookie != kStunMagicCookie) return make_unexpected(StunParseError::bad_cookie(cookie));
  size_t length_field = load_be16(datagram.data() + 2);
  if (length_field % 4 != 0) return make_unexpected(StunParseError::bad_length(length_field));
  size_t end = kStunHeaderSize + length_field;
  if (end > datagram.size()) return make_unexpected(StunParseError::length_mismatch(end, datagram.size()));

  // First walk: every attribute must fit; note where the first integrity attributes end.
  std::optional<size_t> mi_end, mi256_end;
  size_t off = kStunHeaderSize;
  while (off < end) {
    size_t remaining = end - off;
    if (remaining < 4) return make_unexpected(StunParseError::attribute_overrun(off, 4, remaining));
    uint16_t at = load_be16(datagram.data() + off);
    size_t size = 4 + padded(load_be16(datagram.data() + off + 2));
    if (size > remaining) return make_unexpected(StunParseError::attribute_overrun(off, size, remaining));
    if (at == attr::MessageIntegrity && !mi_end) mi_end = off + size;
    if (at == attr::MessageIntegritySha256 && !mi256_end) mi256_end = off + size;
    off += size;
  }

  StunMessage m;
  m.bytes_ = datagram;
  m.length_ = end;
  std::copy_n(datagram.data() + 8, 12, m.transaction_id_.begin());
  m.method_ = stun_method_of(type);
  m.class_ = stun_class_of(type);
  if (mi_end && !(mi256_end && *mi256_end < *mi_end)) {
    m.integrity_kind_ = IntegrityKind::Sha1;
    m.integrity_end_ = *mi_end;
  } else if (mi256_end) {
    m.integrity_kind_ = IntegrityKind::Sha256;
    m.integrity_end_ = *mi256_end;
  }

  // Second walk: the checks by type, for the attributes that count.
  std::optional<StunParseError> failure;
  walk(datagram, end, [&](const StunAttribute& a) {
    if (!m.counts(a.type, a.offset)) return true;
    failure = check_attribute(a);
    return !failure;
  });
  if (failure) return make_unexpected(*failure);
  return m;
}

Result<StunMessage, StunParseError> StunMessage::parse_whole(ByteSpan datagram) {
  auto m = parse(datagram);
  if (m && m->length() != datagram.size())
    return make_unexpected(StunParseError::length_mismatch(m->length(), datagram.size()));
  return m;
}

bool StunMessage::counts(uint16_t type, size_t offset) const {
  if (integrity_kind_ == IntegrityKind::None) return true;
  if (offset < integrity_end_) return true;
  if (type == attr::Fingerprint) return true;
  return integrity_kind_ == IntegrityKind::Sha1 && type == attr::MessageIntegritySha256;
}

std::optional<StunAttribute> StunMessage::find(uint16_t type) const {
  std::optional<StunAttribute> found;
  walk(bytes_, length_, [&](const StunAttribute& a) {
    if (a.type == type && counts(a.type, a.offset)) {
      found = a;
      return false;
    }
    return true;
  });
  return found;
}

std::vector<StunAttribute> StunMessage::find_all(uint16_t type) const {
  std::vector<StunAttribute> found;
  walk(bytes_, length_, [&](const StunAttribute& a) {
    if (a.type == type && counts(a.type, a.offset)) found.push_back(a);
    return true;
  });
  return found;
}

std::optional<StunErrorCode> StunMessage::error_code() const {
  auto a = find(attr::ErrorCode);
  if (!a || a->value.size() < 4) return std::nullopt;
  uint16_t code = static_cast<uint16_t>((a->value[2] & 7) * 100 + a->value[3]);
  return StunErrorCode{code, a->value.subspan(4)};
}

bool StunMessage::has_integrity() const {
  return find(attr::MessageIntegrity).has_value() || find(attr::MessageIntegritySha256).has_value();
}

bool StunMessage::has_use_candidate() const { return find(attr::UseCandidate).has_value(); }

std::optional<ByteSpan> StunMessage::username() const {
  auto a = find(attr::Username);
  if (!a) return std::nullopt;
  return a->value;
}

std::optional<SocketAddress> StunMessage::xor_mapped_address() const {
  auto a = find(attr::XorMappedAddress);
  if (!a) return std::nullopt;
  return decode_xor_address(a->value, transaction_id_);
}

std::optional<SocketAddress> StunMessage::mapped_address() const {
  auto a = find(attr::MappedAddress);
  if (!a) return std::nullopt;
  return decode_address(a->value);
}

std::optional<SocketAddress> StunMessage::alternate_server() const {
  auto a = find(attr::AlternateServer);
  if (!a) return std::nullopt;
  return decode_address(a->value);
}

std::optional<UnknownAttributes> StunMessage::unknown_required_attributes() const {
  UnknownAttributes u;
  bool any = false;
  walk(bytes_, length_, [&](const StunAttribute& a) {
    if (a.type < 0x8000 && !is_known_required_attribute(a.type) && counts(a.type, a.offset)) {
      any = true;
      if (u.count < u.types.size()) {
        u.types[u.count++] = a.type;
      } else {
        u.overflow = true;
      }
    }
    return true;
  });
  if (!any) return std::nullopt;
  return u;
}

namespace {

std::optional<SocketAddress> decode(ByteSpan value, const uint8_t* mask) {
  if (value.size() < 2) return std::nullopt;
  uint8_t family = value[1];
  size_t n = family == 1 ? 4 : family == 2 ? 16 : 0;
  if (n == 0 || value.size() != 4 + n) return std::nullopt;
  auto m = [&](size_t i) -> uint8_t { return mask ? mask[i] : 0; };
  uint16_t port = static_cast<uint16_t>((value[2] ^ m(0)) << 8 | (value[3] ^ m(1)));
  if (n == 4) {
    std::array<uint8_t, 4> a{};
    for (size_t i = 0; i < 4; ++i) a[i] = value[4 + i] ^ m(i);
    return SocketAddress(IpAddress::v4(a), port);
  }
  std::array<uint8_t, 16> a{};
  for (size_t i = 0; i < 16; ++i) a[i] = value[4 + i] ^ m(i);
  return SocketAddress(IpAddress::v6(a), port);
}

}  // namespace

std::optional<SocketAddress> decode_xor_address(ByteSpan value, const TransactionId& transaction_id) {
  // The port is masked with the cookie's high half, the address with the
  // cookie followed by the transaction ID.
  uint8_t mask[16];
  store_be32(mask, kStunMagicCookie);
  std::copy(transaction_id.begin(), transaction_id.end(), mask + 4);
  return decode(value, mask);
}

std::optional<SocketAddress> decode_address(ByteSpan value) { return decode(value, nullptr); }

DatagramKind classify_datagram(ByteSpan bytes) {
  if (bytes.empty()) return DatagramKind::Other;
  uint8_t b = bytes[0];
  if (b <= 3) {
    if (bytes.size() >= kStunHeaderSize && load_be32(bytes.data() + 4) == kStunMagicCookie && (bytes[3] & 3) == 0)
      return DatagramKind::Stun;
    return DatagramKind::Other;
  }
  if (b >= 20 && b <= 63) return DatagramKind::Dtls;
  if (b >= 128 && b <= 191) return DatagramKind::Rtp;
  return DatagramKind::Other;
}

}  // namespace tovrek::nat
