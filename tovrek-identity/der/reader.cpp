#include "tovrek-identity/der/reader.hpp"

#include "tovrek-base/text.hpp"

namespace tovrek::identity::der {
namespace {

bool is_printable(uint8_t c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case ' ': case '\'': case '(': case ')': case '+': case ',': case '-': case '.': case '/': case ':': case '=':
    case '?': return true;
    default: return false;
  }
}

bool is_leap(uint32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

uint32_t days_in_month(uint32_t y, uint32_t m) {
  static constexpr uint8_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

std::optional<uint32_t> digits(ByteSpan s, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::optional<uint64_t> unix_seconds(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute,
                                     uint32_t second) {
  if (year < 1970 || year > 9999 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) ||
      hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  // Days from the civil date (proleptic Gregorian), counted from 1970-01-01.
  const int64_t y = static_cast<int64_t>(month <= 2 ? year - 1 : year);
  const int64_t era = y / 400;
  const int64_t yoe = y - era * 400;
  const int64_t mp = (static_cast<int64_t>(month) + 9) % 12;
  const int64_t doy = (153 * mp + 2) / 5 + static_cast<int64_t>(day) - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = era * 146097 + doe - 719468;
  return static_cast<uint64_t>(days) * 86400 + hour * 3600 + minute * 60 + second;
}

Result<Element, DerError> DerReader::parse(size_t& pos) const {
  const ByteSpan in = input_;
  const size_t start = pos;
  size_t p = pos;
  if (p >= in.size()) return make_unexpected(DerError::Truncated);
  const uint8_t first = in[p++];
  Tag tag{static_cast<TagClass>(first >> 6), (first & 0x20) != 0, static_cast<uint32_t>(first & 0x1F)};
  if (tag.number == 0x1F) {
    // High tag number: base-128 octets, no leading 0x80, at least 31, at most 28 bits.
    uint32_t n = 0;
    size_t count = 0;
    for (;;) {
      if (p >= in.size()) return make_unexpected(DerError::Truncated);
      const uint8_t b = in[p++];
      if (count == 0 && b == 0x80) return make_unexpected(DerError::BadTag);
      if (++count > 4) return make_unexpected(DerError::BadTag);
      n = n << 7 | (b & 0x7F);
      if ((b & 0x80) == 0) break;
    }
    if (n < 0x1F) return make_unexpected(DerError::BadTag);
    tag.number = n;
  }
  if (p >= in.size()) return make_unexpected(DerError::Truncated);
  const uint8_t l0 = in[p++];
  size_t length = 0;
  if (l0 < 0x80) {
    length = l0;
  } else if (l0 == 0x80) {
    return make_unexpected(DerError::IndefiniteLength);
  } else {
    const size_t n = l0 & 0x7F;
    if (n > limits_.max_length_octets || n > sizeof(size_t)) return make_unexpected(DerError::LengthTooLong);
    if (in.size() - p < n) return make_unexpected(DerError::Truncated);
    if (in[p] == 0) return make_unexpected(DerError::NonMinimalLength);
    for (size_t i = 0; i < n; ++i) length = length << 8 | in[p++];
    if (length < 0x80) return make_unexpected(DerError::NonMinimalLength);
  }
  if (in.size() - p < length) return make_unexpected(DerError::Truncated);
  Element e{tag, in.subspan(p, length), in.subspan(start, p + length - start)};
  pos = p + length;
  return e;
}

Result<Tag, DerError> DerReader::peek_tag() const {
  size_t p = pos_;
  auto e = parse(p);
  if (!e) return make_unexpected(e.error());
  return e->tag;
}

bool DerReader::next_is(Tag tag) const {
  auto t = peek_tag();
  return t && *t == tag;
}

Result<Element, DerError> DerReader::read_any() { return parse(pos_); }

Result<Element, DerError> DerReader::read(Tag tag) {
  size_t p = pos_;
  auto e = parse(p);
  if (!e) return e;
  if (e->tag != tag) return make_unexpected(DerError::UnexpectedTag);
  pos_ = p;
  return e;
}

Result<DerReader, DerError> DerReader::read_constructed(Tag tag) {
  if (!tag.constructed) return make_unexpected(DerError::UnexpectedTag);
  if (depth_ + 1 > limits_.max_depth) return make_unexpected(DerError::TooDeep);
  auto e = read(tag);
  if (!e) return make_unexpected(e.error());
  return DerReader(e->content, limits_, depth_ + 1);
}

Result<bool, DerError> DerReader::read_boolean() {
  auto e = read(tags::Boolean);
  if (!e) return make_unexpected(e.error());
  if (e->content.size() != 1 || (e->content[0] != 0x00 && e->content[0] != 0xFF))
    return make_unexpected(DerError::BadBoolean);
  return e->content[0] == 0xFF;
}

Result<ByteSpan, DerError> DerReader::read_integer_bytes() {
  auto e = read(tags::Integer);
  if (!e) return make_unexpected(e.error());
  const ByteSpan c = e->content;
  if (c.empty()) return make_unexpected(DerError::BadInteger);
  if (c.size() > 1 && ((c[0] == 0x00 && c[1] < 0x80) || (c[0] == 0xFF && c[1] >= 0x80)))
    return make_unexpected(DerError::BadInteger);
  return c;
}

Result<uint64_t, DerError> DerReader::read_unsigned() {
  auto c = read_integer_bytes();
  if (!c) return make_unexpected(c.error());
  ByteSpan v = *c;
  if (v[0] >= 0x80) return make_unexpected(DerError::IntegerOutOfRange);
  if (v[0] == 0 && v.size() > 1) v = v.subspan(1);
  if (v.size() > 8) return make_unexpected(DerError::IntegerOutOfRange);
  uint64_t out = 0;
  for (uint8_t b : v) out = out << 8 | b;
  return out;
}

Result<int64_t, DerError> DerReader::read_signed() {
  auto c = read_integer_bytes();
  if (!c) return make_unexpected(c.error());
  if (c->size() > 8) return make_unexpected(DerError::IntegerOutOfRange);
  uint64_t out = (*c)[0] >= 0x80 ? UINT64_MAX : 0;
  for (uint8_t b : *c) out = out << 8 | b;
  return static_cast<int64_t>(out);
}

Result<BitString, DerError> DerReader::read_bit_string() {
  auto e = read(tags::BitString);
  if (!e) return make_unexpected(e.error());
  const ByteSpan c = e->content;
  if (c.empty() || c[0] > 7 || (c.size() == 1 && c[0] != 0)) return make_unexpected(DerError::BadBitString);
  return BitString{c[0], Bytes(c.begin() + 1, c.end())};
}

Result<ByteSpan, DerError> DerReader::read_octet_string() {
  auto e = read(tags::OctetString);
  if (!e) return make_unexpected(e.error());
  return e->content;
}

Result<void, DerError> DerReader::read_null() {
  auto e = read(tags::Null);
  if (!e) return make_unexpected(e.error());
  if (!e->content.empty()) return make_unexpected(DerError::BadNull);
  return {};
}

Result<ObjectIdentifier, DerError> DerReader::read_oid() {
  auto e = read(tags::Oid);
  if (!e) return make_unexpected(e.error());
  auto oid = ObjectIdentifier::from_content(e->content);
  if (!oid) return make_unexpected(DerError::BadOid);
  return *oid;
}

Result<ByteSpan, DerError> DerReader::read_string(Tag tag) {
  if (tag != tags::Utf8String && tag != tags::PrintableString && tag != tags::Ia5String)
    return make_unexpected(DerError::UnexpectedTag);
  auto e = read(tag);
  if (!e) return make_unexpected(e.error());
  const ByteSpan c = e->content;
  bool ok = true;
  if (tag == tags::Utf8String) {
    ok = is_utf8(as_text(c));
  } else {
    for (uint8_t b : c) ok = ok && (tag == tags::Ia5String ? b < 0x80 : is_printable(b));
  }
  if (!ok) return make_unexpected(DerError::BadString);
  return c;
}

Result<uint64_t, DerError> DerReader::read_time() {
  size_t p = pos_;
  auto e = parse(p);
  if (!e) return make_unexpected(e.error());
  if (e->tag != tags::UtcTime && e->tag != tags::GeneralizedTime) return make_unexpected(DerError::UnexpectedTag);
  const ByteSpan c = e->content;
  const bool utc = e->tag == tags::UtcTime;
  const size_t year_digits = utc ? 2 : 4;
  if (c.size() != year_digits + 11 || c.back() != 'Z') return make_unexpected(DerError::BadTime);
  auto year = digits(c, 0, year_digits);
  auto month = digits(c, year_digits, 2);
  auto day = digits(c, year_digits + 2, 2);
  auto hour = digits(c, year_digits + 4, 2);
  auto minute = digits(c, year_digits + 6, 2);
  auto second = digits(c, year_digits + 8, 2);
  if (!year || !month || !day || !hour || !minute || !second) return make_unexpected(DerError::BadTime);
  uint32_t y = *year;
  if (utc) y += y < 50 ? 2000 : 1900;
  auto t = unix_seconds(y, *month, *day, *hour, *minute, *second);
  if (!t) return make_unexpected(DerError::BadTime);
  pos_ = p;
  return *t;
}

Result<void, DerError> DerReader::finish() const {
  if (!at_end()) return make_unexpected(DerError::TrailingData);
  return {};
}

Result<Element, DerError> read_single(ByteSpan input, DerLimits limits) {
  DerReader r(input, limits);
  auto e = r.read_any();
  if (!e) return e;
  if (!r.at_end()) return make_unexpected(DerError::TrailingData);
  return e;
}

}  // namespace tovrek::identity::der
