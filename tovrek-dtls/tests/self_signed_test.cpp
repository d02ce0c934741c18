#include "tovrek-dtls/self_signed.hpp"

#include <gtest/gtest.h>

#include <ctime>

#include "test_certificate.hpp"
#include "testing/openssl.hpp"

namespace tovrek::dtls {
namespace {

TEST(SelfSignedCertificate, PassesOpensslVerify) {
  ::tovrek::testing::OpensslCli cli;
  TOVREK_REQUIRE_OPENSSL();
  auto key = testing::test_key(1);
  // Valid from an hour ago for a month, as a media session makes it.
  uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  Bytes cert = testing::test_certificate(key, "Tovrek DTLS-SRTP", now - 3600, now + 30 * 86400);
  cli.write("self.der", cert);
  ASSERT_TRUE(cli.run("x509 -inform DER -in self.der -out self.pem")) << cli.errors();
  EXPECT_TRUE(cli.run("verify -CAfile self.pem self.pem")) << cli.output();
  EXPECT_NE(cli.output().find("self.pem: OK"), std::string::npos) << cli.output();
  cli.run("x509 -in self.pem -noout -subject");
  EXPECT_NE(cli.output().find("Tovrek DTLS-SRTP"), std::string::npos) << cli.output();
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
