#include "tovrek-crypto/ecdsa_signature.hpp"

#include <algorithm>

namespace tovrek::crypto {

namespace {

// Reads one DER INTEGER of at most 32 value bytes into out (right-aligned).
bool read_integer(ByteReader& reader, std::array<uint8_t, 32>& out) {
  auto tag = reader.u8();
  auto len = reader.u8();
  if (!tag || !len || *tag != 0x02 || *len == 0 || *len > 33) return false;
  auto body = reader.bytes(*len);
  if (!body) return false;
  ByteSpan v = *body;
  if (v[0] & 0x80) return false;                          // negative
  if (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80)) return false;  // redundant leading zero
  if (v[0] == 0 && v.size() > 1) v = v.subspan(1);
  if (v.size() > 32) return false;
  out.fill(0);
  std::copy(v.begin(), v.end(), out.end() - static_cast<std::ptrdiff_t>(v.size()));
  return true;
}

void write_integer(ByteWriter& w, const std::array<uint8_t, 32>& value) {
  size_t skip = 0;
  while (skip < 31 && value[skip] == 0) ++skip;
  ByteSpan v(value.data() + skip, value.size() - skip);
  const bool pad = (v[0] & 0x80) != 0;
  w.u8(0x02).u8(static_cast<uint8_t>(v.size() + (pad ? 1 : 0)));
  if (pad) w.u8(0);
  w.bytes(v);
}

}  // namespace

Result<EcdsaSignature, CryptoError> EcdsaSignature::from_raw(ByteSpan raw) {
  if (raw.size() != raw_size) return make_unexpected(CryptoError::MalformedSignature);
  EcdsaSignature sig;
  std::copy(raw.begin(), raw.begin() + 32, sig.r.begin());
  std::copy(raw.begin() + 32, raw.end(), sig.s.begin());
  return sig;
}

Result<EcdsaSignature, CryptoError> EcdsaSignature::from_der(ByteSpan der) {
  ByteReader reader(der);
  auto tag = reader.u8();
  auto len = reader.u8();
  // Content is at most 70 bytes, so the short length form is the only DER one.
  if (!tag || !len || *tag != 0x30 || *len > 0x7F || *len != reader.remaining())
    return make_unexpected(CryptoError::MalformedSignature);
  EcdsaSignature sig;
  if (!read_integer(reader, sig.r) || !read_integer(reader, sig.s) || !reader.empty())
    return make_unexpected(CryptoError::MalformedSignature);
  return sig;
}

std::array<uint8_t, EcdsaSignature::raw_size> EcdsaSignature::raw() const {
  std::array<uint8_t, raw_size> out;
  std::copy(r.begin(), r.end(), out.begin());
  std::copy(s.begin(), s.end(), out.begin() + 32);
  return out;
}

Bytes EcdsaSignature::der() const {
  Bytes body;
  ByteWriter w(body);
  write_integer(w, r);
  write_integer(w, s);
  Bytes out;
  out.reserve(body.size() + 2);
  ByteWriter(out).u8(0x30).u8(static_cast<uint8_t>(body.size())).bytes(body);
  return out;
}

}  // namespace tovrek::crypto
