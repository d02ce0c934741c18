#pragma once
// TLS certificate pins: an account may trust exactly one certificate of its
// server, named by the SHA-256 fingerprint of its DER encoding. With a pin the
// fingerprint alone decides; the validity dates are read only to be reported.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"

namespace tovrek::core {

using CertificatePin = std::array<uint8_t, 32>;

enum class PinError : uint8_t { Malformed, OtherDigest };

// "a certificate pin is 32 bytes of hexadecimal, colons between them or not",
// "a certificate pin is a SHA-256 fingerprint".
std::string to_string(PinError error);

// 64 hexadecimal digits (colons and spaces anywhere between them), optionally
// after "SHA256 Fingerprint=", "SHA-256 " or "SHA256=" in any case, as
// `openssl x509 -fingerprint -sha256` prints it.
Result<CertificatePin, PinError> parse_certificate_pin(std::string_view text);

struct PinCheck {
  std::optional<uint64_t> not_before;  // seconds since 1970; both or neither
  std::optional<uint64_t> not_after;
  bool expired = false;
  bool not_yet_valid = false;
  bool operator==(const PinCheck&) const = default;
};

// SHA-256 of all the bytes against the pin, in constant time.
bool pin_matches(const CertificatePin& pin, ByteSpan der);
// None on a mismatch. A matching certificate whose validity cannot be read
// is still accepted, with no dates and no flags.
std::optional<PinCheck> check_pinned_certificate(const CertificatePin& pin, ByteSpan der, uint64_t now);

struct DerElement {
  uint8_t tag = 0;
  ByteSpan contents;
  ByteSpan rest;  // the bytes after the element
};

// One tag-length-value element: single-byte tags, lengths of up to four bytes.
std::optional<DerElement> der_read_tlv(ByteSpan bytes);
// UTCTime (0x17) or GeneralizedTime (0x18) as YYMMDDHHMMSSZ or
// YYYYMMDDHHMMSSZ, in seconds since 1970; none before 1970.
std::optional<uint64_t> parse_asn1_time(uint8_t tag, ByteSpan contents);
// Days since 1970-01-01 of a proleptic Gregorian date; none before it.
std::optional<uint64_t> days_from_civil(uint64_t year, uint64_t month, uint64_t day);

struct CivilDate {
  uint64_t year = 1970;
  uint64_t month = 1;  // 1 to 12
  uint64_t day = 1;    // 1 to 31
};
// The proleptic Gregorian date that many days after 1970-01-01.
CivilDate civil_from_days(uint64_t days);

}  // namespace tovrek::core
