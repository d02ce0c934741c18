#include "tovrek-identity/der/writer.hpp"

namespace tovrek::identity::der {

DerWriter& DerWriter::element(Tag tag, ByteSpan content) {
  const auto cls = static_cast<uint8_t>(static_cast<uint8_t>(tag.cls) << 6 | (tag.constructed ? 0x20 : 0));
  if (tag.number < 0x1F) {
    out_.push_back(static_cast<uint8_t>(cls | tag.number));
  } else {
    out_.push_back(static_cast<uint8_t>(cls | 0x1F));
    uint8_t buf[5];
    size_t n = 0;
    uint32_t v = tag.number;
    do {
      buf[n++] = static_cast<uint8_t>(v & 0x7F);
      v >>= 7;
    } while (v != 0);
    while (n > 0) {
      --n;
      out_.push_back(static_cast<uint8_t>(buf[n] | (n > 0 ? 0x80 : 0)));
    }
  }
  const size_t len = content.size();
  if (len < 0x80) {
    out_.push_back(static_cast<uint8_t>(len));
  } else {
    size_t n = 0;
    for (size_t v = len; v != 0; v >>= 8) ++n;
    out_.push_back(static_cast<uint8_t>(0x80 | n));
    for (size_t i = n; i > 0; --i) out_.push_back(static_cast<uint8_t>(len >> ((i - 1) * 8)));
  }
  out_.insert(out_.end(), content.begin(), content.end());
  return *this;
}

DerWriter& DerWriter::raw(ByteSpan encoded) {
  out_.insert(out_.end(), encoded.begin(), encoded.end());
  return *this;
}

DerWriter& DerWriter::boolean(bool value) {
  const uint8_t v = value ? 0xFF : 0x00;
  return element(tags::Boolean, ByteSpan(&v, 1));
}

DerWriter& DerWriter::unsigned_integer(ByteSpan magnitude) {
  size_t skip = 0;
  while (skip < magnitude.size() && magnitude[skip] == 0) ++skip;
  Bytes content;
  if (skip == magnitude.size() || magnitude[skip] >= 0x80) content.push_back(0);
  content.insert(content.end(), magnitude.begin() + static_cast<ptrdiff_t>(skip), magnitude.end());
  return element(tags::Integer, content);
}

DerWriter& DerWriter::integer(int64_t value) {
  uint8_t buf[8];
  for (size_t i = 0; i < 8; ++i) buf[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (56 - 8 * i));
  size_t start = 0;
  while (start < 7 && ((buf[start] == 0x00 && buf[start + 1] < 0x80) || (buf[start] == 0xFF && buf[start + 1] >= 0x80)))
    ++start;
  return element(tags::Integer, ByteSpan(buf + start, 8 - start));
}

DerWriter& DerWriter::bit_string(ByteSpan bytes, uint8_t unused_bits) {
  Bytes content;
  content.push_back(unused_bits);
  content.insert(content.end(), bytes.begin(), bytes.end());
  return element(tags::BitString, content);
}

DerWriter& DerWriter::octet_string(ByteSpan bytes) { return element(tags::OctetString, bytes); }

DerWriter& DerWriter::null() { return element(tags::Null, {}); }

DerWriter& DerWriter::oid(const ObjectIdentifier& oid) { return element(tags::Oid, oid.content()); }

}  // namespace tovrek::identity::der
