// Certificate pins: the pin text forms, the fingerprint check and the
// validity dates, against certificates and fingerprints made by openssl.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include "testing/openssl.hpp"
#include "tovrek-base/hex.hpp"
#include "tovrek-base/text.hpp"
#include "tovrek-core/auth/digest.hpp"
#include "tovrek-core/endpoint/pins.hpp"

namespace tovrek::core {
namespace {

constexpr std::string_view kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";


std::string pairs(std::string_view hex, std::string_view sep, bool upper) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += sep;
    for (char c : hex.substr(i, 2)) out += upper ? ascii_upper(c) : c;
  }
  return out;
}

TEST(CertificatePin, AcceptedForms) {
  std::string colon_upper = pairs(kHex, ":", true);
  for (const std::string& text :
       {std::string(kHex), "SHA256 Fingerprint=" + colon_upper, "sha256 fingerprint=" + colon_upper,
        pairs(kHex, " ", false), "sha-256 " + colon_upper, "SHA256=" + std::string(kHex), ":" + colon_upper + ": ",
        "0" + std::string(":") + std::string(kHex.substr(1))}) {
    auto pin = parse_certificate_pin(text);
    ASSERT_TRUE(pin) << text;
    EXPECT_EQ(hex_lower(*pin), kHex) << text;
  }
}

TEST(CertificatePin, RefusedForms) {
  std::string sha1_pairs = pairs(kHex.substr(0, 40), ":", true);
  struct Case {
    std::string text;
    PinError error;
  } cases[] = {
      {std::string(kHex.substr(0, 62)), PinError::Malformed},
      {std::string(kHex) + "ab", PinError::Malformed},
      {"SHA1=" + sha1_pairs, PinError::OtherDigest},
      {"SHA1 Fingerprint=" + sha1_pairs, PinError::OtherDigest},
      {"md5 " + pairs(kHex.substr(0, 32), ":", false), PinError::OtherDigest},
      {"sha256=" + sha1_pairs, PinError::Malformed},
      {pairs(kHex.substr(0, 2), "", false) + "\t" + std::string(kHex.substr(2)), PinError::Malformed},
      {"", PinError::Malformed},
      {std::string(kHex) + "\n", PinError::Malformed},
  };
  for (const auto& c : cases) {
    auto pin = parse_certificate_pin(c.text);
    ASSERT_FALSE(pin) << c.text;
    EXPECT_EQ(pin.error(), c.error) << c.text;
  }
  EXPECT_EQ(to_string(PinError::Malformed), "a certificate pin is 32 bytes of hexadecimal, colons between them or not");
  EXPECT_EQ(to_string(PinError::OtherDigest), "a certificate pin is a SHA-256 fingerprint");
}

TEST(Asn1Time, Forms) {
  auto t = [](uint8_t tag, std::string_view s) { return parse_asn1_time(tag, as_bytes(s)); };
  EXPECT_EQ(t(0x17, "491231235959Z"), 2524607999u);  // 31 December 2049
  EXPECT_FALSE(t(0x17, "500101000000Z"));            // 1950: before 1970
  EXPECT_EQ(t(0x17, "700101000000Z"), 0u);
  EXPECT_EQ(t(0x18, "20380119031408Z"), 2147483648u);
  EXPECT_EQ(t(0x17, "000229000000Z"), 951782400u);
  EXPECT_EQ(t(0x17, "240101000060Z"), t(0x17, "240101000099Z"));
  EXPECT_EQ(*t(0x17, "240101000060Z"), 1704067260u);
  EXPECT_FALSE(t(0x17, "240101000000+0100"));
  EXPECT_FALSE(t(0x17, "240101000000.5Z"));
  EXPECT_FALSE(t(0x17, "241301000000Z"));
  EXPECT_FALSE(t(0x17, "240100000000Z"));
  EXPECT_FALSE(t(0x17, "240101240000Z"));
  EXPECT_FALSE(t(0x17, "240101006000Z"));
  EXPECT_FALSE(t(0x04, "240101000000Z"));
  EXPECT_FALSE(days_from_civil(0, 1, 1));
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0u);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11017u);
}

TEST(DerReadTlv, Lengths) {
  Bytes short_form = {0x04, 0x02, 0xAA, 0xBB, 0xCC};
  auto e = der_read_tlv(short_form);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->tag, 0x04);
  EXPECT_EQ(e->contents.size(), 2u);
  EXPECT_EQ(e->rest.size(), 1u);
  Bytes long_form(3 + 200, 0);
  long_form[0] = 0x30;
  long_form[1] = 0x81;
  long_form[2] = 200;
  EXPECT_EQ(der_read_tlv(long_form)->contents.size(), 200u);
  for (Bytes bad : {Bytes{0x30}, Bytes{0x30, 0x80}, Bytes{0x30, 0x85, 0, 0, 0, 0, 1}, Bytes{0x30, 0x03, 1, 2},
                    Bytes{0x30, 0x82, 0x01}})
    EXPECT_FALSE(der_read_tlv(bad));
}

// A certificate skeleton with the given validity: SEQUENCE { SEQUENCE {
// [0] version, serial, signature, issuer, validity } }.
Bytes certificate(std::string_view not_before, std::string_view not_after) {
  Bytes validity = {0x30, static_cast<uint8_t>(4 + not_before.size() + not_after.size()), 0x17,
                    static_cast<uint8_t>(not_before.size())};
  validity.insert(validity.end(), not_before.begin(), not_before.end());
  validity.push_back(0x17);
  validity.push_back(static_cast<uint8_t>(not_after.size()));
  validity.insert(validity.end(), not_after.begin(), not_after.end());
  Bytes tbs = {0xA0, 0x03, 0x02, 0x01, 0x02, 0x02, 0x01, 0x07, 0x30, 0x00, 0x30, 0x00};
  tbs.insert(tbs.end(), validity.begin(), validity.end());
  Bytes inner = {0x30, static_cast<uint8_t>(tbs.size())};
  inner.insert(inner.end(), tbs.begin(), tbs.end());
  Bytes outer = {0x30, static_cast<uint8_t>(inner.size())};
  outer.insert(outer.end(), inner.begin(), inner.end());
  return outer;
}

CertificatePin pin_of(ByteSpan der) { return sha256_digest(der); }

TEST(PinnedCertificate, DatesAndFlags) {
  Bytes der = certificate("240101000000Z", "250101000000Z");
  auto pin = pin_of(der);
  const uint64_t nb = 1704067200, na = 1735689600;
  EXPECT_EQ(check_pinned_certificate(pin, der, nb + 10), (PinCheck{nb, na, false, false}));
  EXPECT_EQ(check_pinned_certificate(pin, der, na), (PinCheck{nb, na, false, false}));
  EXPECT_EQ(check_pinned_certificate(pin, der, na + 1), (PinCheck{nb, na, true, false}));
  EXPECT_EQ(check_pinned_certificate(pin, der, nb - 1), (PinCheck{nb, na, false, true}));

  auto other = pin;
  other[31] ^= 1;
  EXPECT_FALSE(check_pinned_certificate(other, der, nb));
  EXPECT_FALSE(pin_matches(other, der));

  // Unreadable validity: still accepted on the fingerprint alone.
  Bytes odd = certificate("240101000000Z", "250101000000+0000");
  EXPECT_EQ(check_pinned_certificate(pin_of(odd), odd, 5), PinCheck{});
  Bytes garbage = {0x01, 0x02, 0x03};
  EXPECT_EQ(check_pinned_certificate(pin_of(garbage), garbage, 5), PinCheck{});
}

uint64_t openssl_date(const std::string& line) {
  // "notAfter=Jan  1 00:00:00 2030 GMT"
  std::tm tm{};
  std::string value = line.substr(line.find('=') + 1);
  if (!strptime(value.c_str(), "%b %d %H:%M:%S %Y GMT", &tm)) return 0;
  return static_cast<uint64_t>(timegm(&tm));
}

TEST(PinnedCertificate, OpensslFingerprintMatchesTheDer) {
  if (!tovrek::testing::OpensslCli::available()) GTEST_SKIP() << "openssl not installed";
  tovrek::testing::OpensslCli cli;
  Bytes der = cli.make_certificate("pin", "-newkey ec -pkeyopt ec_paramgen_curve:P-256", "/CN=pin.example", 30);
  ASSERT_FALSE(der.empty()) << cli.errors();
  ASSERT_TRUE(cli.run("x509 -inform DER -in pin.der -noout -fingerprint -sha256")) << cli.errors();
  std::string fingerprint = cli.output();
  ASSERT_TRUE(cli.run("x509 -inform DER -in pin.der -noout -startdate -enddate")) << cli.errors();
  std::string dates = cli.output();
  while (!fingerprint.empty() && (fingerprint.back() == '\n' || fingerprint.back() == '\r')) fingerprint.pop_back();

  auto pin = parse_certificate_pin(fingerprint);
  ASSERT_TRUE(pin) << fingerprint;
  EXPECT_TRUE(pin_matches(*pin, der));
  uint64_t nb = openssl_date(dates.substr(0, dates.find('\n')));
  uint64_t na = openssl_date(dates.substr(dates.find('\n') + 1));
  ASSERT_NE(nb, 0u);
  auto check = check_pinned_certificate(*pin, der, nb + 60);
  ASSERT_TRUE(check);
  EXPECT_EQ(check->not_before, nb);
  EXPECT_EQ(check->not_after, na);
  EXPECT_EQ(na - nb, 30u * 86400);
  EXPECT_FALSE(check->expired);
  EXPECT_FALSE(check->not_yet_valid);
  der.back() ^= 1;
  EXPECT_FALSE(check_pinned_certificate(*pin, der, nb));
}

}  // namespace
}  // namespace tovrek::core
