/*
 * Checks the self-signed certificate a DTLS call presents: its DER layout, dates and serial, and
 * when one identity is shared, renewed or refused. Most tests ask dtls_identity_create for an
 * identity at a chosen wall clock time and take the certificate apart with the small DER reader
 * below. The fixture's tables carry the current identity from one request to the next, so a test
 * that wants a second, independent certificate resets tables.dtls_identity first. The last two
 * tests give the same bytes to the openssl command and compare what it prints.
 */
#include "tovrek/session/dtls_identity.hpp"

#include <gtest/gtest.h>

#include "testing/openssl.hpp"
#include "tovrek-dtls/fingerprint.hpp"
#include "tovrek-dtls/self_signed.hpp"

namespace tovrek::engine {

using session::dtls_identity_create;
using session::dtls_serial_from_draw;

namespace {

constexpr uint64_t kSomeDay = 1700000000;      // 2023-11-14 22:13:20 UTC
constexpr uint64_t kNtpEraEnds = 2085978496;   // 2036-02-07 06:28:16 UTC, NTP seconds 2^32
// Twelve days before 2050, so a window of 30 days either side starts in 2049 and ends in 2050.
constexpr uint64_t kIn2049 = 2523571200;       // 2049-12-20 00:00:00 UTC
// 30 days later is 10000-01-14, a year that four digits cannot hold.
constexpr uint64_t kLateIn9999 = 253400832000;  // 9999-12-15 00:00:00 UTC

// Ties Instant{} to the given time: a `now` of Instant{} means exactly unix_seconds, and one of
// 90'000 ms means unix_seconds + 90.
ua::WallClock anchor_at(uint64_t unix_seconds) { return ua::WallClock{Instant{}, unix_seconds}; }

// The content is a view into the parsed bytes, so the certificate must outlive its elements.
struct CertDerElement {
  uint8_t tag = 0;
  size_t header = 0;  // tag and length bytes
  ByteSpan content;
};

// One definite-length element at the front of `in`.
std::optional<CertDerElement> read_der(ByteSpan in) {
  if (in.size() < 2) return std::nullopt;
  CertDerElement e{in[0], 2, {}};
  size_t len = in[1];
  // Long form: the low seven bits count the big-endian length bytes that follow. 30 81 D8 gives n
  // = 1, a length of 216 and a header of 3. An n of 0 would be the indefinite form, which DER does
  // not allow.
  if (len & 0x80) {
    const size_t n = len & 0x7f;
    if (n == 0 || n > 4 || in.size() < 2 + n) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | in[2 + i];
    e.header += n;
  }
  // Bytes after the element are fine, since der_children reads siblings one by one; only content
  // running past the end is refused.
  if (in.size() < e.header + len) return std::nullopt;
  e.content = in.subspan(e.header, len);
  return e;
}

// Stops at the first unreadable element and returns those before it without an error, so the tests
// check the count. Each element takes at least its two header bytes, so the loop ends.
std::vector<CertDerElement> der_children(ByteSpan content) {
  std::vector<CertDerElement> out;
  while (!content.empty()) {
    auto e = read_der(content);
    if (!e) break;
    out.push_back(*e);
    content = content.subspan(e->header + e->content.size());
  }
  return out;
}

std::string der_text(ByteSpan b) { return std::string(b.begin(), b.end()); }

class DtlsIdentityTest : public ::testing::Test {
 protected:
  // Goes through the shared tables, so a second call in one test may return the identity of the
  // first. A failure is recorded here and comes back as null, which the caller has to check.
  std::shared_ptr<const session::DtlsIdentity> make(uint64_t unix_seconds, Instant now = Instant{}) {
    auto made = dtls_identity_create(tables, false, 1, now, anchor_at(unix_seconds));
    EXPECT_TRUE(made);
    return made ? *made : nullptr;
  }
  // A certificate is three elements: the signed part, the signature algorithm and the signature.
  // This returns the fields of the first, as views into identity.certificate.
  std::vector<CertDerElement> tbs_elements(const session::DtlsIdentity& identity) {
    auto certificate = read_der(identity.certificate);
    EXPECT_TRUE(certificate);
    auto parts = der_children(certificate->content);
    EXPECT_EQ(parts.size(), 3u);
    return der_children(parts[0].content);
  }

  static inline const std::array<uint8_t, 32> seed{8, 8};
  // gtest builds a new fixture for each test, so no identity carries over between tests.
  session::MediaTables tables{seed};
};

TEST_F(DtlsIdentityTest, CertificateLayout) {
  auto identity = make(kSomeDay);
  ASSERT_TRUE(identity);
  const auto certificate = read_der(identity->certificate);
  ASSERT_TRUE(certificate);
  // The outer element spans the whole buffer, with nothing after the signature.
  EXPECT_EQ(certificate->header + certificate->content.size(), identity->certificate.size());
  const ByteSpan tbs = certificate->content;
  ASSERT_GE(tbs.size(), 3u);
  const auto serial_length = tbs_elements(*identity)[1].content.size();
  // With a 16-byte serial the signed part is 5 + 18 + 12 + 29 + 32 + 29 + 91 = 216 bytes, hence 81
  // D8. A shorter serial shrinks that sum, so the prefix is compared only in this case.
  if (serial_length == 16) {  // the usual case: a serial without leading zero bytes
    EXPECT_EQ(Bytes(tbs.begin(), tbs.begin() + 3), (Bytes{0x30, 0x81, 0xD8}));
  }
  const auto elements = tbs_elements(*identity);
  // In order: version, serial, signature algorithm, issuer, validity, subject, public key.
  // Validity is therefore index 4 and the key index 6.
  ASSERT_EQ(elements.size(), 7u);  // no extensions, no unique ids
  EXPECT_EQ(elements[0].tag, 0xA0);
  EXPECT_EQ(Bytes(elements[0].content.begin(), elements[0].content.end()), (Bytes{0x02, 0x01, 0x02}));
  EXPECT_EQ(elements[1].tag, 0x02);
  // A set top bit would make the INTEGER negative.
  EXPECT_EQ(elements[1].content[0] & 0x80, 0);
  const auto dates = der_children(elements[4].content);
  ASSERT_EQ(dates.size(), 2u);
  EXPECT_EQ(dates[0].tag, 0x17);
  EXPECT_EQ(der_text(dates[0].content), "231015221320Z");
  EXPECT_EQ(der_text(dates[1].content), "231214221320Z");
  // 2592000 s is 30 days; notBefore lies equally far behind the clock.
  EXPECT_EQ(identity->not_after, kSomeDay + 2592000);
  // The size of an uncompressed P-256 key: 2 header bytes, 21 for the algorithm and 68 for the bit
  // string with its 65-byte point.
  EXPECT_EQ(elements[6].header + elements[6].content.size(), 91u);

  // "sha-256 " and 32 upper-case pairs.
  ASSERT_EQ(identity->fingerprint.size(), 103u);
  EXPECT_EQ(identity->fingerprint.substr(0, 8), "sha-256 ");
  auto parsed = dtls::parse_fingerprint_attribute(identity->fingerprint);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, dtls::certificate_fingerprint_sha256(identity->certificate));
  for (char c : identity->fingerprint.substr(8)) EXPECT_TRUE(c == ':' || std::isdigit(c) || (c >= 'A' && c <= 'F'));
}

TEST_F(DtlsIdentityTest, ValidityAtTheEdgesOfTheWallClock) {
  struct Case {
    uint64_t anchor;
    uint8_t before_tag, after_tag;
    std::string before, after;
  };
  // 90 s past the anchor. Near 1970 notBefore stops at the epoch; across the
  // end of the first NTP era the dates run on; from 2050 a time is
  // GeneralizedTime.
  for (const auto& c : {Case{1000, 0x17, 0x17, "700101000000Z", "700131001810Z"},
                        Case{kNtpEraEnds - 1, 0x17, 0x17, "360108062945Z", "360308062945Z"},
                        Case{kNtpEraEnds + 86400 * 365, 0x17, 0x17, "370107062946Z", "370308062946Z"},
                        Case{kIn2049, 0x17, 0x18, "491120000130Z", "20500119000130Z"},
                        Case{kIn2049 + 86400 * 60, 0x18, 0x18, "20500119000130Z", "20500320000130Z"}}) {
    // Without this a case could be handed the certificate of the one before.
    tables.dtls_identity.reset();
    auto made = dtls_identity_create(tables, false, 1, Instant::from_millis(90'000), anchor_at(c.anchor));
    ASSERT_TRUE(made) << c.anchor;
    const auto identity = *made;
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->not_after, c.anchor + 90 + 2592000);
    const auto dates = der_children(tbs_elements(*identity)[4].content);
    ASSERT_EQ(dates.size(), 2u);
    EXPECT_EQ(dates[0].tag, c.before_tag) << c.anchor;
    EXPECT_EQ(der_text(dates[0].content), c.before);
    EXPECT_EQ(dates[1].tag, c.after_tag) << c.anchor;
    EXPECT_EQ(der_text(dates[1].content), c.after);
  }
}

TEST_F(DtlsIdentityTest, NoCertificateBeyondTheYear9999) {
  // Puts an identity in the tables first, so the loop can show that a failed renewal leaves it in
  // place.
  auto kept = make(kSomeDay);
  ASSERT_TRUE(kept);
  // The first date runs into the year 10000; with the second, adding 30 days would wrap around 64
  // bits. Both must end in an error.
  for (uint64_t unix_seconds : {kLateIn9999, uint64_t{UINT64_MAX}}) {
    auto made = dtls_identity_create(tables, false, 1, Instant{}, anchor_at(unix_seconds));
    ASSERT_FALSE(made) << unix_seconds;
    EXPECT_EQ(made.error().kind, session::MediaError::Kind::DtlsIdentity);
    EXPECT_EQ(tables.dtls_identity, kept);
  }
}

TEST_F(DtlsIdentityTest, WithoutAWallClockItIsDatedFrom1970) {
  auto made = dtls_identity_create(tables, false, 1, Instant::from_millis(90'000), std::nullopt);
  ASSERT_TRUE(made);
  // The 90 s of `now` are not counted when there is no anchor: the result is 2592000, not 2592090.
  EXPECT_EQ((*made)->not_after, 2592000u);
}

TEST_F(DtlsIdentityTest, WallClockFollowsTheAnchor) {
  // The anchor's instant is the base; an earlier `now` counts as the anchor itself.
  const ua::WallClock anchor{Instant::from_millis(50'000), kSomeDay};
  auto later = dtls_identity_create(tables, false, 1, Instant::from_millis(60'500), anchor);
  ASSERT_TRUE(later);
  // 60'500 - 50'000 is 10'500 ms, which counts as 10 whole seconds.
  EXPECT_EQ((*later)->not_after, kSomeDay + 10 + 2592000);
  // The identity just made has almost 30 days left and would be reused, hiding the effect of the
  // earlier `now`.
  tables.dtls_identity.reset();
  auto earlier = dtls_identity_create(tables, false, 1, Instant::from_millis(1'000), anchor);
  ASSERT_TRUE(earlier);
  EXPECT_EQ((*earlier)->not_after, kSomeDay + 2592000);
}

TEST(DtlsSerial, FromTheDraw) {
  std::array<uint8_t, 32> draw{};
  for (size_t i = 0; i < draw.size(); ++i) draw[i] = static_cast<uint8_t>(0xC3 + i);
  // The top bit is cleared to keep the serial positive: 0xC3 becomes 0x43.
  EXPECT_EQ(dtls_serial_from_draw(draw)[0], 0x43);
  draw.fill(0);
  draw[20] = 9;  // only the first half counts
  auto zero = dtls_serial_from_draw(draw);
  // An all-zero first half gets a last byte of 1, as a serial must not be zero.
  EXPECT_EQ(zero[15], 1);

  // Leading zero bytes drop out of the INTEGER.
  draw.fill(0x11);
  draw[0] = 0x00;
  draw[1] = 0x00;
  draw[2] = 0x05;
  const auto serial = dtls_serial_from_draw(draw);
  auto key = crypto::P256PrivateKey::from_scalar(Bytes(32, 0x42));
  ASSERT_TRUE(key);
  auto certificate = dtls::self_signed_certificate(*key, ByteSpan(serial.data(), serial.size()),
                                                   {kSomeDay, kSomeDay + 1}, session::kDtlsCommonName);
  ASSERT_TRUE(certificate);
  const auto tbs = der_children(read_der(*certificate)->content)[0];
  const auto integer = der_children(tbs.content)[1];
  // 16 bytes less the two zeros; 0x05 has its top bit clear, so no padding byte is added.
  EXPECT_EQ(integer.content.size(), 14u);
  EXPECT_EQ(integer.content[0], 0x05);
}

TEST_F(DtlsIdentityTest, SharedThenRenewedADayBeforeExpiry) {
  auto first = make(kSomeDay);
  auto minute_later = make(kSomeDay + 60);
  // Compares pointers: both requests get the same object, not merely equal certificates.
  EXPECT_EQ(first, minute_later);

  session::CallEntry older;
  older.dtls_identity = first;
  tables.media_calls.emplace(1, older);
  // 23 hours left is inside the last day, so the next request must issue a new identity.
  const uint64_t hours_23_left = first->not_after - 23 * 3600;
  auto renewed = dtls_identity_create(tables, false, 2, Instant{}, anchor_at(hours_23_left));
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, first);
  EXPECT_NE((*renewed)->fingerprint, first->fingerprint);
  EXPECT_NE((*renewed)->key.public_key().uncompressed(), first->key.public_key().uncompressed());
  EXPECT_NE(Bytes(tbs_elements(**renewed)[1].content.begin(), tbs_elements(**renewed)[1].content.end()),
            Bytes(tbs_elements(*first)[1].content.begin(), tbs_elements(*first)[1].content.end()));
  EXPECT_EQ(tables.dtls_identity, *renewed);
  // The earlier call keeps its certificate, whatever its age.
  auto kept = dtls_identity_create(tables, true, 1, Instant{}, anchor_at(hours_23_left + 86400 * 9));
  ASSERT_TRUE(kept);
  // The clock is now 8 days and 1 hour past this certificate's expiry, yet call 1 gets back the
  // identity stored in its media_calls entry.
  EXPECT_EQ(*kept, first);
}

TEST_F(DtlsIdentityTest, OpensslReadsAndVerifiesIt) {
  TOVREK_REQUIRE_OPENSSL();
  auto identity = make(kSomeDay);
  ASSERT_TRUE(identity);
  tovrek::testing::OpensslCli openssl;
  openssl.write("c.der", identity->certificate);
  ASSERT_TRUE(openssl.run("x509 -inform DER -in c.der -noout -text")) << openssl.errors();
  const std::string text = openssl.output();
  EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos) << text;
  EXPECT_NE(text.find("Issuer: CN = Tovrek DTLS-SRTP"), std::string::npos) << text;
  EXPECT_NE(text.find("Subject: CN = Tovrek DTLS-SRTP"), std::string::npos) << text;
  EXPECT_NE(text.find("ecdsa-with-SHA256"), std::string::npos) << text;
  EXPECT_NE(text.find("prime256v1"), std::string::npos) << text;
  EXPECT_EQ(text.find("X509v3 extensions"), std::string::npos) << text;
  EXPECT_NE(text.find("Not Before: Oct 15 22:13:20 2023 GMT"), std::string::npos) << text;
  EXPECT_NE(text.find("Not After : Dec 14 22:13:20 2023 GMT"), std::string::npos) << text;

  ASSERT_TRUE(openssl.run("x509 -inform DER -in c.der -noout -fingerprint -sha256")) << openssl.errors();
  const std::string printed = openssl.output();  // "sha256 Fingerprint=AB:CD:..."
  const size_t eq = printed.find('=');
  ASSERT_NE(eq, std::string::npos) << printed;
  // openssl prints only the pairs, so the attribute's prefix is put in front before comparing.
  std::string digits = printed.substr(eq + 1);
  while (!digits.empty() && (digits.back() == '\n' || digits.back() == '\r')) digits.pop_back();
  EXPECT_EQ("sha-256 " + digits, identity->fingerprint);

  ASSERT_TRUE(openssl.run("x509 -inform DER -in c.der -out c.pem")) << openssl.errors();
  // The certificate is its own issuer, so it serves as the CA file too. The check time is pinned
  // inside the window, which ended in December 2023.
  ASSERT_TRUE(openssl.run(fmt::format("verify -attime {} -CAfile c.pem c.pem", kSomeDay))) << openssl.errors();
  EXPECT_NE(openssl.output().find("c.pem: OK"), std::string::npos) << openssl.output();

  ASSERT_TRUE(openssl.run("asn1parse -inform DER -in c.der")) << openssl.errors();
  const std::string parsed = openssl.output();
  EXPECT_NE(parsed.find(":Tovrek DTLS-SRTP"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("UTCTIME           :231015221320Z"), std::string::npos) << parsed;
}

// Past the end of the first NTP era, and across 2050, where the dates
// become GeneralizedTime: openssl reads both times and accepts the
// certificate inside them.
TEST_F(DtlsIdentityTest, OpensslReadsItsDatesPast2036) {
  TOVREK_REQUIRE_OPENSSL();
  struct Case {
    uint64_t unix_seconds;
    // openssl pads a one-digit day with a second space, so the expected strings have to as well.
    const char *not_before, *not_after;
  };
  const Case cases[] = {
      {kNtpEraEnds + 3600, "notBefore=Jan  8 07:28:16 2036 GMT", "notAfter=Mar  8 07:28:16 2036 GMT"},
      {kIn2049, "notBefore=Nov 20 00:00:00 2049 GMT", "notAfter=Jan 19 00:00:00 2050 GMT"},
  };
  for (const Case& c : cases) {
    tables.dtls_identity.reset();
    auto identity = make(c.unix_seconds);
    ASSERT_TRUE(identity);
    tovrek::testing::OpensslCli openssl;
    openssl.write("c.der", identity->certificate);
    ASSERT_TRUE(openssl.run("x509 -inform DER -in c.der -noout -dates")) << openssl.errors();
    EXPECT_NE(openssl.output().find(c.not_before), std::string::npos) << openssl.output();
    EXPECT_NE(openssl.output().find(c.not_after), std::string::npos) << openssl.output();
    ASSERT_TRUE(openssl.run("x509 -inform DER -in c.der -out c.pem")) << openssl.errors();
    // The check time is the middle of the window, 30 days from either end.
    ASSERT_TRUE(openssl.run(fmt::format("verify -attime {} -CAfile c.pem c.pem", c.unix_seconds))) << openssl.errors();
    EXPECT_NE(openssl.output().find("c.pem: OK"), std::string::npos) << openssl.output();
  }
}

}  // namespace
}  // namespace tovrek::engine
