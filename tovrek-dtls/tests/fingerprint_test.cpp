#include "tovrek-dtls/fingerprint.hpp"

#include <gtest/gtest.h>

#include "testing/openssl.hpp"
#include "tovrek-base/hex.hpp"

namespace tovrek::dtls {
namespace {

TEST(SetupRole, TokensAnyCaseNothingTrimmed) {
  EXPECT_EQ(parse_setup_role("actpass"), SetupRole::ActPass);
  EXPECT_EQ(parse_setup_role("ACTPASS"), SetupRole::ActPass);
  EXPECT_EQ(parse_setup_role("ActPaSs"), SetupRole::ActPass);
  EXPECT_EQ(parse_setup_role("holdconn"), SetupRole::HoldConn);
  EXPECT_EQ(parse_setup_role("active"), SetupRole::Active);
  EXPECT_EQ(parse_setup_role("passive"), SetupRole::Passive);
  EXPECT_EQ(parse_setup_role("active\r"), std::nullopt);
  EXPECT_EQ(parse_setup_role(" active"), std::nullopt);
  EXPECT_EQ(parse_setup_role("act ive"), std::nullopt);
  EXPECT_EQ(parse_setup_role(""), std::nullopt);
}

TEST(Fingerprint, ParsesEitherCaseAndRefusesBadValues) {
  std::string lower = "sha-256 ";
  for (int i = 0; i < 32; ++i) lower += (i ? ":" : "") + std::string("ab");
  auto a = parse_fingerprint_attribute(lower);
  ASSERT_TRUE(a);
  std::string upper = lower;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto b = parse_fingerprint_attribute(upper);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->hash, HashFunction::Sha256);
  EXPECT_EQ(a->digest, Bytes(32, 0xab));

  struct Case {
    std::string value;
    DtlsError error;
  } cases[] = {
      {"sha-224 AB", DtlsError::UnknownHash},
      {"md5 AB", DtlsError::UnknownHash},
      {"sha256 AB", DtlsError::UnknownHash},
      {"sha-256", DtlsError::Malformed},
      {" sha-256 AB", DtlsError::Malformed},
      {"sha-256 ", DtlsError::Malformed},
      {lower + ":", DtlsError::Malformed},
      {lower + "\r", DtlsError::Malformed},
      {lower + " ", DtlsError::Malformed},
      {"sha-256  " + lower.substr(8), DtlsError::Malformed},
      {"sha-1 A:BC", DtlsError::Malformed},
      {"sha-1 GG", DtlsError::Malformed},
      {"sha-1 " + hex_colon_upper(Bytes(21, 1)), DtlsError::BadLength},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_fingerprint_attribute(c.value).error(), c.error) << c.value;
}

TEST(Fingerprint, FormatThenParseGivesItBack) {
  Bytes cert = {0x30, 0x03, 0x02, 0x01, 0x00};
  for (HashFunction h : {HashFunction::Sha1, HashFunction::Sha256, HashFunction::Sha384, HashFunction::Sha512}) {
    Fingerprint f{certificate_fingerprint(h, cert), h};
    EXPECT_EQ(f.digest.size(), hash_function_size(h));
    auto back = parse_fingerprint_attribute(to_string(f));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, f);
  }
  EXPECT_EQ(to_string(certificate_fingerprint_sha256(cert)).size(), 103u);
  EXPECT_EQ(to_string(Fingerprint{{}, HashFunction::Sha384}), "sha-384");
}

TEST(Fingerprint, EqualsOpensslX509Fingerprint) {
  tovrek::testing::OpensslCli cli;
  TOVREK_REQUIRE_OPENSSL();
  struct Key {
    std::string name, options;
  } keys[] = {{"ec", "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1"}, {"rsa", "-newkey rsa:2048"}};
  for (const auto& k : keys) {
    Bytes der = cli.make_certificate(k.name, k.options);
    ASSERT_FALSE(der.empty());
    for (HashFunction h : {HashFunction::Sha1, HashFunction::Sha256, HashFunction::Sha384, HashFunction::Sha512}) {
      std::string flag(hash_function_name(h));
      flag.erase(flag.find('-'), 1);
      ASSERT_TRUE(cli.run("x509 -inform DER -in " + k.name + ".der -noout -fingerprint -" + flag)) << cli.errors();
      const std::string& out = cli.output();
      // "SHA256 Fingerprint=AB:CD:...\n"
      auto eq = out.find('=');
      ASSERT_NE(eq, std::string::npos) << out;
      std::string theirs = out.substr(eq + 1);
      while (!theirs.empty() && (theirs.back() == '\n' || theirs.back() == '\r')) theirs.pop_back();
      Fingerprint ours{certificate_fingerprint(h, der), h};
      EXPECT_EQ(to_string(ours), std::string(hash_function_name(h)) + " " + theirs) << k.name;
    }
  }
}

}  // namespace
}  // namespace tovrek::dtls
