#include "tovrek-crypto/ecdsa_signature.hpp"

#include <gtest/gtest.h>

#include "testing/hex.hpp"
#include "tovrek-base/hex.hpp"

namespace tovrek::crypto {
namespace {

using tovrek::testing::hex_of;
using tovrek::testing::hex;

const char* const kR = "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716";
const char* const kS = "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8";
const std::string kS2 = "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083";

EcdsaSignature sig_of(const std::string& r, const std::string& s) {
  auto sig = EcdsaSignature::from_raw(hex(r + s));
  if (!sig) throw std::runtime_error("raw");
  return *sig;
}

TEST(EcdsaSignature, RawFormIsRThenS) {
  auto sig = EcdsaSignature::from_raw(hex(std::string(kR) + kS));
  ASSERT_TRUE(sig);
  EXPECT_EQ(hex_of(sig->r), kR);
  EXPECT_EQ(hex_of(sig->s), kS);
  EXPECT_EQ(hex_of(sig->raw()), std::string(kR) + kS);
  EXPECT_EQ(EcdsaSignature::from_raw(Bytes(63)).error(), CryptoError::MalformedSignature);
  EXPECT_EQ(EcdsaSignature::from_raw(Bytes(65)).error(), CryptoError::MalformedSignature);
}

TEST(EcdsaSignature, DerWritesMinimalIntegersAndReadsThemBack) {
  struct Case {
    std::string r, s, der;
  } cases[] = {
      // Both high bits set: each INTEGER gets a leading zero.
      {kR, kS, std::string("3046022100") + kR + "022100" + kS},
      // Leading zero bytes of the value are dropped; small values stay short.
      {std::string(62, '0') + "01", std::string(62, '0') + "80", "3007020101020200" "80"},
      // r = 00 d4 8b ...: the zero is dropped, then d4 needs a pad again; s has a clear high bit.
      {"00" + std::string(kR).substr(2), kS2,
       "3044" "0220" "00" + std::string(kR).substr(2) + "0220" + kS2},
  };
  for (const auto& c : cases) {
    const EcdsaSignature sig = sig_of(c.r, c.s);
    EXPECT_EQ(hex_lower(sig.der()), c.der);
    auto back = EcdsaSignature::from_der(sig.der());
    ASSERT_TRUE(back) << c.der;
    EXPECT_EQ(*back, sig);
  }
}

TEST(EcdsaSignature, MalformedDerIsRefused) {
  const std::string good = std::string("3046022100") + kR + "022100" + kS;
  ASSERT_TRUE(EcdsaSignature::from_der(hex(good)));
  const std::string r32 = std::string(kR);
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"trailing byte", good + "00"},
      {"truncated", good.substr(0, good.size() - 2)},
      {"not a SEQUENCE", "31" + good.substr(2)},
      {"SEQUENCE length too long", "3047" + good.substr(4)},
      {"long-form length", "308146" + good.substr(4)},
      {"r not an INTEGER", "3046032100" + r32 + "022100" + kS},
      {"negative r", "30060201800201" "01"},
      {"empty r", "300502000201" "01"},
      {"redundant leading zero", "3007020200010201" "01"},
      {"33 bytes without a needed zero", "3046022101" + r32 + "022100" + kS},
      {"34-byte r", "304702220000" + r32 + "022100" + kS},
      {"s missing", "3023022100" + r32},
      {"extra element", "3009020101020101020101"},
  };
  for (const auto& [what, der] : cases) {
    auto sig = EcdsaSignature::from_der(hex(der));
    ASSERT_FALSE(sig) << what;
    EXPECT_EQ(sig.error(), CryptoError::MalformedSignature) << what;
  }
  EXPECT_EQ(to_string(CryptoError::MalformedSignature), "the signature is not a well-formed ECDSA signature");
}

}  // namespace
}  // namespace tovrek::crypto
