/*
 * Turns fingerprint text into a 32-byte pin, compares the pin with the hash of a certificate, and
 * reads the validity dates of one that matches. The parser strips a SHA-256 label, collects hex
 * digits, and looks at the label again only to choose an error. The check hashes first and walks
 * the DER only after a match, so unreadable dates cannot change the verdict. Times pass through
 * calendar arithmetic to become seconds since 1970. The functions share no state.
 */
#include "tovrek-core/endpoint/pins.hpp"

#include "tovrek-base/hex.hpp"
#include "tovrek-base/text.hpp"
#include "tovrek-core/auth/digest.hpp"
#include "tovrek-crypto/compare.hpp"

namespace tovrek::core {
namespace {

constexpr bool is_separator(char c) { return c == ':' || c == ' '; }
constexpr bool is_continuation(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

// Picks the error once parsing has failed. The text before the first '=' or space is lowercased
// and loses '-' and '_': "SHA-1 Fingerprint=" gives "sha1", hence OtherDigest, while "sha-256"
// folds to "sha256" and stays Malformed.
PinError classify_pin_error(std::string_view text) {
  size_t end = text.find_first_of("= ");
  if (end == std::string_view::npos) return PinError::Malformed;
  std::string label;
  for (char c : text.substr(0, end))
    if (c != '-' && c != '_') label += ascii_lower(c);
  bool alnum = true;
  for (char c : label)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) alnum = false;
  bool digest_name = label.starts_with("sha") || label.starts_with("md");
  return digest_name && alnum && label != "sha256" ? PinError::OtherDigest : PinError::Malformed;
}

std::string_view cut_label(std::string_view text) {
  constexpr std::string_view kLong = "sha256 fingerprint=";
  // The label stays on if a UTF-8 continuation byte follows it; parsing then stops at its 's',
  // which is no hex digit.
  if (text.size() >= kLong.size() && (text.size() == kLong.size() || !is_continuation(text[kLong.size()])) &&
      ascii_iequals(text.substr(0, kLong.size()), kLong))
    return text.substr(kLong.size());
  for (std::string_view label : {std::string_view("sha-256 "), std::string_view("sha256=")})
    if (text.size() >= label.size() && ascii_iequals(text.substr(0, label.size()), label))
      return text.substr(label.size());
  return text;
}

// Reads two decimal digits at `at`.
std::optional<uint64_t> two_digits(ByteSpan b, size_t at) {
  if (at + 2 > b.size()) return std::nullopt;
  uint8_t hi = b[at], lo = b[at + 1];
  if (hi < '0' || hi > '9' || lo < '0' || lo > '9') return std::nullopt;
  return uint64_t(hi - '0') * 10 + (lo - '0');
}

}  // namespace

std::string to_string(PinError error) {
  return error == PinError::Malformed ? "a certificate pin is 32 bytes of hexadecimal, colons between them or not"
                                      : "a certificate pin is a SHA-256 fingerprint";
}

Result<CertificatePin, PinError> parse_certificate_pin(std::string_view text) {
  std::string_view rest = cut_label(text);
  CertificatePin pin{};
  size_t i = 0;
  for (size_t n = 0; n < pin.size(); ++n) {
    int digits[2];
    for (int& d : digits) {
      while (i < rest.size() && is_separator(rest[i])) ++i;
      // The bounds test must come before the read. The classifier gets the whole text, since rest
      // may have lost its label.
      if (i >= rest.size() || (d = hex_digit_value(rest[i])) < 0) return make_unexpected(classify_pin_error(text));
      ++i;
    }
    // The first digit is the high half: 'A' and '3' give 10 << 4 | 3 = 163. Separators may even
    // split the pair, as in "A:3".
    pin[n] = static_cast<uint8_t>(digits[0] << 4 | digits[1]);
  }
  // Only separators may follow the 64th digit; a 65th makes the pin Malformed whatever its label.
  for (; i < rest.size(); ++i)
    if (!is_separator(rest[i])) return make_unexpected(PinError::Malformed);
  return pin;
}

bool pin_matches(const CertificatePin& pin, ByteSpan der) {
  auto digest = sha256_digest(der);
  return crypto::constant_time_equal(digest, pin);
}

std::optional<PinCheck> check_pinned_certificate(const CertificatePin& pin, ByteSpan der, uint64_t now) {
  if (!pin_matches(pin, der)) return std::nullopt;
  PinCheck check;
  // Run on the spot so that a failed step at any depth leaves both dates unset and both flags
  // false.
  auto dates = [&]() -> std::optional<std::pair<uint64_t, uint64_t>> {
    auto cert = der_read_tlv(der);
    if (!cert || cert->tag != 0x30) return std::nullopt;
    auto tbs = der_read_tlv(cert->contents);
    if (!tbs || tbs->tag != 0x30) return std::nullopt;
    ByteSpan inner = tbs->contents;
    auto next = der_read_tlv(inner);
    // The version field, tag 0xA0, is optional in X.509; skipping it when present makes
    // serialNumber the next element either way.
    if (next && next->tag == 0xA0) inner = next->rest;
    for (int skip = 0; skip < 3; ++skip) {  // serialNumber, signature, issuer
      auto e = der_read_tlv(inner);
      if (!e) return std::nullopt;
      inner = e->rest;
    }
    auto validity = der_read_tlv(inner);
    if (!validity || validity->tag != 0x30) return std::nullopt;
    auto before = der_read_tlv(validity->contents);
    if (!before) return std::nullopt;
    auto after = der_read_tlv(before->rest);
    if (!after) return std::nullopt;
    auto nb = parse_asn1_time(before->tag, before->contents);
    auto na = parse_asn1_time(after->tag, after->contents);
    if (!nb || !na) return std::nullopt;
    return std::pair{*nb, *na};
  }();
  if (dates) {
    check.not_before = dates->first;
    check.not_after = dates->second;
    // Both comparisons are strict, so the exact first and last seconds count as valid.
    check.expired = now > dates->second;
    check.not_yet_valid = now < dates->first;
  }
  return check;
}

std::optional<DerElement> der_read_tlv(ByteSpan bytes) {
  if (bytes.size() < 2) return std::nullopt;
  uint8_t first = bytes[1];
  size_t header = 2;
  uint64_t length = 0;
  if (first < 0x80) {
    length = first;
  } else if (first >= 0x81 && first <= 0x84) {
    // The low bits count the length bytes that follow: 82 01 0A gives n = 2, length 1 << 8 | 10 =
    // 266 and a 4-byte header.
    size_t n = first - 0x80;
    if (bytes.size() < 2 + n) return std::nullopt;
    for (size_t k = 0; k < n; ++k) length = length << 8 | bytes[2 + k];
    header += n;
  } else {
    return std::nullopt;
  }
  // The header is known to fit, so the subtraction cannot wrap, and both subspans below stay in
  // bounds.
  if (length > bytes.size() - header) return std::nullopt;
  return DerElement{bytes[0], bytes.subspan(header, length), bytes.subspan(header + length)};
}

std::optional<uint64_t> parse_asn1_time(uint8_t tag, ByteSpan b) {
  uint64_t year = 0;
  size_t at = 0;
  if (tag == 0x18) {
    auto hi = two_digits(b, 0), lo = two_digits(b, 2);
    if (!hi || !lo) return std::nullopt;
    year = *hi * 100 + *lo;
    at = 4;
  } else if (tag == 0x17) {
    auto yy = two_digits(b, 0);
    if (!yy) return std::nullopt;
    // The X.509 rule for two-digit years: 49 is 2049, 50 is 1950.
    year = *yy <= 49 ? 2000 + *yy : 1900 + *yy;
    at = 2;
  } else {
    return std::nullopt;
  }
  // The year digits were read, so at is within b. Eleven bytes are left: ten digits and the 'Z'.
  if (b.size() - at != 11 || b[at + 10] != 'Z') return std::nullopt;
  auto month = two_digits(b, at), day = two_digits(b, at + 2), hour = two_digits(b, at + 4),
       minute = two_digits(b, at + 6), second = two_digits(b, at + 8);
  if (!month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59) return std::nullopt;
  auto days = days_from_civil(year, *month, *day);
  if (!days) return std::nullopt;
  // A leap second, 60, is accepted and counts as the first second of the next minute.
  uint64_t seconds = *second > 60 ? 60 : *second;
  return *days * 86400 + *hour * 3600 + *minute * 60 + seconds;
}

std::optional<uint64_t> days_from_civil(uint64_t year, uint64_t month, uint64_t day) {
  if (month <= 2) {
    if (year == 0) return std::nullopt;
    --year;
  }
  // Past this the count of seconds no longer fits; no certificate lives there.
  if (year > (uint64_t{1} << 40)) return std::nullopt;
  // Years start in March, which puts the leap day last. For 2024-03-01: era 5, yoe 24, mp 0, doy
  // 0, doe 8766, total 739251, and less 719468 that is day 19783.
  uint64_t era = year / 400;
  uint64_t yoe = year - era * 400;
  uint64_t mp = month <= 2 ? month + 9 : month - 3;
  uint64_t doy = (153 * mp + 2) / 5 + day - 1;
  uint64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  uint64_t total = era * 146097 + doe;
  if (total < 719468) return std::nullopt;
  return total - 719468;
}

CivilDate civil_from_days(uint64_t days) {
  // Counted in 400-year eras from 0000-03-01, the year starting in March.
  const uint64_t z = days + 719468;
  const uint64_t era = z / 146097;
  const uint64_t doe = z - era * 146097;
  // Takes out the leap days before dividing. On the last day of an era, 146096, a plain division
  // by 365 would give year 400 instead of 399.
  const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const uint64_t mp = (5 * doy + 2) / 153;
  CivilDate out;
  out.day = doy - (153 * mp + 2) / 5 + 1;
  out.month = mp < 10 ? mp + 3 : mp - 9;
  out.year = yoe + era * 400 + (out.month <= 2 ? 1 : 0);
  return out;
}

}  // namespace tovrek::core
