/*
 * Checks the DER writer against exact bytes in hex for length forms, integers, fixed elements and
 * dates, largely at values where the encoding changes shape. The last test hands a whole
 * self-signed certificate to the openssl command line, which judges the structure that single
 * elements cannot show.
 */
#include "tovrek-dtls/der_writer.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "testing/openssl.hpp"
#include "test_certificate.hpp"
#include "tovrek-base/hex.hpp"

namespace tovrek::dtls {
namespace {

std::string written(auto&& op) {
  Bytes out;
  DerWriter w(out);
  EXPECT_TRUE(op(w));
  return hex_upper(out);
}

TEST(DerWriter, LengthForms) {
  // Up to 127 the length is one byte. Above that, 0x80 plus the count of length bytes comes first:
  // 256 needs two, hence 82 01 00.
  struct Case {
    size_t len;
    std::string prefix;
  } cases[] = {{127, "047F"}, {128, "048180"}, {255, "0481FF"}, {256, "04820100"}, {65536, "0483010000"}};
  for (auto c : cases) {
    Bytes content(c.len, 0), out;
    ASSERT_TRUE(DerWriter(out).write_tlv(0x04, content));
    EXPECT_EQ(hex_upper(ByteSpan(out).first(c.prefix.size() / 2)), c.prefix);
    EXPECT_EQ(out.size(), c.prefix.size() / 2 + c.len);
  }
}

// Leading zeros are stripped, an empty magnitude becomes 0, and a set top bit gets a zero byte in
// front, or 0x80 would read as negative. The 32-byte value starting with 9C thus has 33 content
// bytes (0x21) and 35 in all.
TEST(DerWriter, IntegersStayMinimalAndPositive) {
  EXPECT_EQ(written([](DerWriter& w) { return w.write_integer(Bytes{0, 0, 0x7F}); }), "02017F");
  EXPECT_EQ(written([](DerWriter& w) { return w.write_integer(Bytes{0x80}); }), "02020080");
  EXPECT_EQ(written([](DerWriter& w) { return w.write_integer(Bytes{}); }), "020100");
  EXPECT_EQ(written([](DerWriter& w) { return w.write_integer(Bytes{0, 0}); }), "020100");
  Bytes big(32, 0x55);
  big[0] = 0x9C;
  std::string hex = written([&](DerWriter& w) { return w.write_integer(big); });
  EXPECT_EQ(hex.substr(0, 8), "0221009C");
  EXPECT_EQ(hex.size(), 2 * 35u);
}

TEST(DerWriter, FixedElements) {
  EXPECT_EQ(written([](DerWriter& w) { return w.write_signature_algorithm(); }), "300A06082A8648CE3D040302");
  EXPECT_EQ(written([](DerWriter& w) { return w.write_common_name("Tovrek DTLS-SRTP"); }),
            "301B3119301706035504030C10" + hex_upper(as_bytes("Tovrek DTLS-SRTP")));
  // A count of unused bits precedes the 65 bytes, giving length 66 (0x42).
  Bytes point(65, 4);
  EXPECT_EQ(written([&](DerWriter& w) { return w.write_bit_string(point); }).substr(0, 8), "03420004");
}

TEST(DerWriter, Times) {
  // Years up to 2049 take the two-digit UTCTime (0x17), from 2050 the four-digit GeneralizedTime
  // (0x18). 951782400 is a leap day.
  struct Case {
    uint64_t secs;
    std::string text;
    uint8_t tag;
  } cases[] = {
      {0, "700101000000Z", 0x17},
      {951782400, "000229000000Z", 0x17},
      {2524607999, "491231235959Z", 0x17},
      {2524608000, "20500101000000Z", 0x18},
      {253402300799, "99991231235959Z", 0x18},
  };
  for (auto c : cases) {
    Bytes out;
    ASSERT_TRUE(DerWriter(out).write_time(c.secs));
    ASSERT_EQ(out.size(), 2 + c.text.size());
    EXPECT_EQ(out[0], c.tag);
    EXPECT_EQ(out[1], c.text.size());
    EXPECT_EQ(as_text(ByteSpan(out).subspan(2)), c.text);
  }
  // The buffer starts non-empty to show that a refused date leaves it untouched.
  Bytes out{1, 2};
  EXPECT_EQ(DerWriter(out).write_time(253402300800).error(), DtlsError::TimeOutOfRange);
  EXPECT_EQ(out, (Bytes{1, 2}));
}

TEST(DerWriter, SelfSignedCertificatePassesOpensslVerify) {
  tovrek::testing::OpensslCli cli;
  TOVREK_REQUIRE_OPENSSL();
  auto key = testing::test_key(1);
  // Valid from an hour ago for a month, as a media session makes it.
  uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  Bytes cert = testing::self_signed_certificate(key, "Tovrek DTLS-SRTP", now - 3600, now + 30 * 86400);
  cli.write("self.der", cert);
  ASSERT_TRUE(cli.run("x509 -inform DER -in self.der -out self.pem")) << cli.errors();
  EXPECT_TRUE(cli.run("verify -CAfile self.pem self.pem")) << cli.output();
  EXPECT_NE(cli.output().find("self.pem: OK"), std::string::npos) << cli.output();
  cli.run("x509 -in self.pem -noout -subject");
  EXPECT_NE(cli.output().find("Tovrek DTLS-SRTP"), std::string::npos) << cli.output();
}

}  // namespace
}  // namespace tovrek::dtls
