#include "tovrek-dtls/self_signed.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "openssl_cli.hpp"
#include "test_certificate.hpp"

namespace tovrek::dtls {
namespace {

TEST(SelfSignedCertificate, PassesOpensslVerify) {
  testing::OpensslCli cli;
  TOVREK_REQUIRE_OPENSSL(cli);
  auto key = testing::test_key(1);
  // Valid from an hour ago for a month, as a media session makes it.
  uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  Bytes cert = testing::test_certificate(key, "Tovrek DTLS-SRTP", now - 3600, now + 30 * 86400);
  cli.write("self.der", cert);
  bool ok = false;
  cli.run("x509 -inform DER -in self.der -out self.pem", &ok);
  ASSERT_TRUE(ok);
  std::string out = cli.run("verify -CAfile self.pem self.pem", &ok);
  EXPECT_TRUE(ok) << out;
  EXPECT_NE(out.find("self.pem: OK"), std::string::npos) << out;
  out = cli.run("x509 -in self.pem -noout -subject", &ok);
  EXPECT_NE(out.find("Tovrek DTLS-SRTP"), std::string::npos) << out;
}

TEST(SelfSignedCertificate, RefusesADateItCannotWrite) {
  // The year 10000 has no X.509 time form.
  constexpr uint8_t kSerial[] = {1};
  auto cert = self_signed_certificate(testing::test_key(1), kSerial, {0, 253402300800}, "Tovrek DTLS-SRTP");
  ASSERT_FALSE(cert);
  EXPECT_EQ(cert.error(), DtlsError::TimeOutOfRange);
}

}  // namespace
}  // namespace tovrek::dtls
