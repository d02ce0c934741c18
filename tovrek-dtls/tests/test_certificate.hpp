#pragma once
// Keys and certificates of the test identities.

#include <gtest/gtest.h>

#include <string_view>

#include "tovrek-crypto/p256.hpp"
#include "tovrek-dtls/self_signed.hpp"

namespace tovrek::dtls::testing {

inline crypto::P256PrivateKey test_key(uint8_t n) {
  std::array<uint8_t, 32> scalar{};
  scalar[0] = 0x11;
  scalar[31] = n;
  return *crypto::P256PrivateKey::from_scalar(scalar);
}

// The identity's certificate with a fixed serial, valid for a month from late 2023.
inline Bytes test_certificate(const crypto::P256PrivateKey& key, std::string_view cn = "Tovrek DTLS-SRTP",
                              uint64_t not_before = 1700000000, uint64_t not_after = 1700000000 + 30 * 86400) {
  static constexpr uint8_t kSerial[] = {0x9C, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  auto cert = dtls::self_signed_certificate(key, kSerial, {not_before, not_after}, cn);
  EXPECT_TRUE(cert);
  return cert ? *cert : Bytes{};
}

}  // namespace tovrek::dtls::testing
