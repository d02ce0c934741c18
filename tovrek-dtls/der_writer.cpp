#include "tovrek-dtls/der_writer.hpp"

#include <cstdio>

namespace tovrek::dtls {

DtlsResult<void> DerWriter::write_tlv(uint8_t tag, ByteSpan content) {
  uint64_t len = content.size();
  if (len > 0xFFFFFFFFull) return tl::unexpected(DtlsError::TooLong);
  out_.push_back(tag);
  if (len < 128) {
    out_.push_back(static_cast<uint8_t>(len));
  } else {
    int n = 1;
    while (n < 4 && (len >> (8 * n)) != 0) ++n;
    out_.push_back(static_cast<uint8_t>(0x80 + n));
    for (int i = n - 1; i >= 0; --i) out_.push_back(static_cast<uint8_t>(len >> (8 * i)));
  }
  out_.insert(out_.end(), content.begin(), content.end());
  return {};
}

DtlsResult<void> DerWriter::write_integer(ByteSpan magnitude) {
  size_t i = 0;
  while (i < magnitude.size() && magnitude[i] == 0) ++i;
  Bytes content;
  content.reserve(magnitude.size() - i + 1);
  if (i == magnitude.size()) {
    content.push_back(0);
  } else {
    if (magnitude[i] & 0x80) content.push_back(0);
    content.insert(content.end(), magnitude.begin() + static_cast<ptrdiff_t>(i), magnitude.end());
  }
  return write_tlv(kInteger, content);
}

DtlsResult<void> DerWriter::write_bit_string(ByteSpan bytes) {
  Bytes content;
  content.reserve(bytes.size() + 1);
  content.push_back(0);
  content.insert(content.end(), bytes.begin(), bytes.end());
  return write_tlv(kBitString, content);
}

DtlsResult<void> DerWriter::write_signature_algorithm() {
  static constexpr uint8_t kEcdsaWithSha256[] = {0x30, 0x0A, 0x06, 0x08, 0x2A, 0x86,
                                                 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
  out_.insert(out_.end(), std::begin(kEcdsaWithSha256), std::end(kEcdsaWithSha256));
  return {};
}

DtlsResult<void> DerWriter::write_common_name(std::string_view text) {
  size_t start = out_.size();
  Bytes attr;
  DerWriter a(attr);
  static constexpr uint8_t kCommonName[] = {0x55, 0x04, 0x03};
  Bytes set, rdn;
  DerWriter s(set), r(rdn);
  auto ok = a.write_tlv(kObjectIdentifier, kCommonName)
                .and_then([&] { return a.write_tlv(kUtf8String, as_bytes(text)); })
                .and_then([&] { return s.write_tlv(kSequence, attr); })
                .and_then([&] { return r.write_tlv(kSet, set); })
                .and_then([&] { return write_tlv(kSequence, rdn); });
  if (!ok) out_.resize(start);
  return ok;
}

namespace {
bool is_leap(uint64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
}  // namespace

DtlsResult<void> DerWriter::write_time(uint64_t unix_seconds) {
  uint64_t days = unix_seconds / 86400;
  uint64_t year = 1970;
  while (true) {
    uint64_t len = is_leap(year) ? 366 : 365;
    if (days < len) break;
    days -= len;
    ++year;
    if (year >= 10000) return tl::unexpected(DtlsError::TimeOutOfRange);
  }
  const int month_days[] = {31, is_leap(year) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int month = 0;
  while (days >= static_cast<uint64_t>(month_days[month])) days -= static_cast<uint64_t>(month_days[month++]);
  unsigned day = static_cast<unsigned>(days) + 1;
  unsigned hour = static_cast<unsigned>((unix_seconds % 86400) / 3600);
  unsigned minute = static_cast<unsigned>((unix_seconds / 60) % 60);
  unsigned second = static_cast<unsigned>(unix_seconds % 60);
  char text[20];
  int n;
  if (year < 2050) {
    n = std::snprintf(text, sizeof text, "%02u%02u%02u%02u%02u%02uZ", static_cast<unsigned>(year % 100), static_cast<unsigned>(month + 1),
                      day, hour, minute, second);
    return write_tlv(kUtcTime, as_bytes(std::string_view(text, static_cast<size_t>(n))));
  }
  n = std::snprintf(text, sizeof text, "%04u%02u%02u%02u%02u%02uZ", static_cast<unsigned>(year), static_cast<unsigned>(month + 1), day,
                    hour, minute, second);
  return write_tlv(kGeneralizedTime, as_bytes(std::string_view(text, static_cast<size_t>(n))));
}

}  // namespace tovrek::dtls
