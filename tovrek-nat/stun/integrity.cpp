#include "tovrek-nat/stun/integrity.hpp"

#include <algorithm>

#include "tovrek-crypto/compare.hpp"
#include "tovrek-crypto/digest.hpp"
#include "tovrek-crypto/hmac.hpp"
#include "tovrek-nat/stun/crc32.hpp"
#include "tovrek-nat/stun/writer.hpp"

namespace tovrek::nat {

namespace {

// The header's type bytes, then a substituted length field, then bytes 4 up to
// `end`: what an integrity attribute or FINGERPRINT at `end` covers. Hashing
// these three ranges in turn spares a copy of the message.
struct Covered {
  uint8_t length[2];
  ByteSpan type;
  ByteSpan rest;
  Covered(ByteSpan bytes, size_t end, uint16_t length_field)
      : type(bytes.first(2)), rest(bytes.subspan(4, end - 4)) {
    store_be16(length, length_field);
  }
  ByteSpan length_span() const { return {length, 2}; }
};

template <class Mac>
IntegrityCheck verify_mac(const StunMessage& message, ByteSpan key, uint16_t type, size_t max_len, size_t min_len) {
  auto a = message.find(type);
  if (!a) return IntegrityCheck::Absent;
  size_t at = a->offset;
  size_t len = a->value.size();
  size_t adjusted = ((at + 4 + len + 3) & ~size_t{3}) - kStunHeaderSize;
  if (adjusted > kStunMaxLengthField || at < 4 || at > message.length()) return IntegrityCheck::Invalid;
  if (len > max_len || len < min_len) return IntegrityCheck::Invalid;
  Covered c(message.bytes(), at, static_cast<uint16_t>(adjusted));
  Mac mac(key);
  auto tag = mac.mac({c.type, c.length_span(), c.rest});
  bool equal = crypto::constant_time_equal(ByteSpan(tag.data(), len), a->value);
  return equal ? IntegrityCheck::Valid : IntegrityCheck::Invalid;
}

uint32_t fingerprint_over(ByteSpan bytes, size_t end, uint16_t length_field) {
  Covered c(bytes, end, length_field);
  return Crc32().update(c.type).update(c.length_span()).update(c.rest).finish() ^ kFingerprintXor;
}

}  // namespace

StunWriteResult StunWriter::add_message_integrity(ByteSpan key) {
  if (stage_ != Stage::Open) return make_unexpected(StunWriteError::attribute_not_allowed(attr::MessageIntegrity));
  size_t t = bytes_.size();
  if (t >= 65532) return make_unexpected(StunWriteError::message_too_long(t + 4));
  set_length(t + 4);
  auto tag = crypto::HmacSha1(key).mac(ByteSpan(bytes_));
  ByteWriter(bytes_).u16(attr::MessageIntegrity).u16(20).bytes(tag);
  stage_ = Stage::AfterIntegrity;
  return {};
}

StunWriteResult StunWriter::add_message_integrity_sha256(ByteSpan key) {
  if (stage_ != Stage::Open && stage_ != Stage::AfterIntegrity)
    return make_unexpected(StunWriteError::attribute_not_allowed(attr::MessageIntegritySha256));
  size_t t = bytes_.size();
  if (t >= 65520) return make_unexpected(StunWriteError::message_too_long(t + 16));
  set_length(t + 16);
  auto tag = crypto::HmacSha256(key).mac(ByteSpan(bytes_));
  ByteWriter(bytes_).u16(attr::MessageIntegritySha256).u16(32).bytes(tag);
  stage_ = Stage::AfterIntegritySha256;
  return {};
}

StunWriteResult StunWriter::finish_fingerprint() {
  if (stage_ == Stage::Finished) return make_unexpected(StunWriteError::attribute_not_allowed(attr::Fingerprint));
  size_t t = bytes_.size();
  size_t length_field = t - 12;
  if (length_field > kStunMaxLengthField) return make_unexpected(StunWriteError::message_too_long(length_field));
  set_length(length_field);
  uint32_t value = crc32(bytes_) ^ kFingerprintXor;
  ByteWriter(bytes_).u16(attr::Fingerprint).u16(4).u32(value);
  stage_ = Stage::Finished;
  return {};
}

IntegrityCheck verify_message_integrity_sha1(const StunMessage& message, ByteSpan key) {
  return verify_mac<crypto::HmacSha1>(message, key, attr::MessageIntegrity, 20, 20);
}

IntegrityCheck verify_message_integrity_sha256(const StunMessage& message, ByteSpan key) {
  // The parser admits 16 to 32 bytes only; the lower bound here keeps an empty
  // value from ever comparing equal.
  return verify_mac<crypto::HmacSha256>(message, key, attr::MessageIntegritySha256, 32, 16);
}

IntegrityCheck check_fingerprint(const StunMessage& message) {
  auto a = message.find(attr::Fingerprint);
  if (!a) return IntegrityCheck::Absent;
  size_t at = a->offset;
  if (a->value.size() != 4 || at < 12 || at - 12 >= 65536) return IntegrityCheck::Invalid;
  uint32_t expected = fingerprint_over(message.bytes(), at, static_cast<uint16_t>(at - 12));
  return load_be32(a->value.data()) == expected ? IntegrityCheck::Valid : IntegrityCheck::Invalid;
}

bool verify_message_integrity(const StunMessage& message, const LongTermKey& key) {
  if (message.find(attr::MessageIntegritySha256))
    return verify_message_integrity_sha256(message, key.bytes()) == IntegrityCheck::Valid;
  return verify_message_integrity_sha1(message, key.bytes()) == IntegrityCheck::Valid;
}

LongTermKey long_term_key(ByteSpan username, ByteSpan realm, ByteSpan password, PasswordAlgorithm algorithm) {
  SecretBytes text(username.size() + realm.size() + password.size() + 2);
  uint8_t* p = text.data();
  p = std::copy(username.begin(), username.end(), p);
  *p++ = ':';
  p = std::copy(realm.begin(), realm.end(), p);
  *p++ = ':';
  std::copy(password.begin(), password.end(), p);

  LongTermKey key;
  key.algorithm = algorithm;
  if (algorithm == PasswordAlgorithm::Md5) {
    auto d = crypto::md5(text.span());
    std::copy(d.begin(), d.end(), key.key.data());
    secure_wipe(d.data(), d.size());
  } else {
    auto d = crypto::sha256(text.span());
    std::copy(d.begin(), d.end(), key.key.data());
    secure_wipe(d.data(), d.size());
  }
  return key;
}

std::optional<std::array<uint8_t, 3>> nonce_security_features(ByteSpan nonce) {
  static constexpr std::string_view kCookie = "obMatJos2";
  if (nonce.size() < 13 || as_text(nonce.first(9)) != kCookie) return std::nullopt;
  uint32_t bits = 0;
  for (size_t i = 9; i < 13; ++i) {
    uint8_t c = nonce[i];
    uint32_t v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else return std::nullopt;
    bits = bits << 6 | v;
  }
  return std::array<uint8_t, 3>{static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 8),
                                static_cast<uint8_t>(bits)};
}

bool is_unauthenticated_bad_request(const StunMessage& message) {
  if (message.stun_class() != StunClass::ErrorResponse) return false;
  auto ec = message.error_code();
  return ec && ec->code == 400 && !message.find(attr::MessageIntegrity) &&
         !message.find(attr::MessageIntegritySha256);
}

}  // namespace tovrek::nat
