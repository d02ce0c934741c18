#include "tovrek-crypto/hmac.hpp"

#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "testing/hex.hpp"
#include "tovrek-crypto/compare.hpp"

namespace tovrek::crypto {
namespace {

using tovrek::testing::hex_of;

struct HmacCase {
  Bytes key;
  Bytes data;
  std::string tag;  // hex; shorter than the full tag where the vector is truncated
};

Bytes repeat(uint8_t b, size_t n) { return Bytes(n, b); }
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes counting_key() {
  Bytes k;
  for (uint8_t i = 1; i <= 25; ++i) k.push_back(i);
  return k;
}

// RFC 2202 section 3.
TEST(HmacSha1, Rfc2202Vectors) {
  const HmacCase cases[] = {
      {repeat(0x0b, 20), text("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
      {text("Jefe"), text("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {repeat(0xaa, 20), repeat(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {counting_key(), repeat(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {repeat(0x0c, 20), text("Test With Truncation"), "4c1a03424b55e07fe7f27be1"},
      {repeat(0xaa, 80), text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {repeat(0xaa, 80), text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  int n = 1;
  for (const auto& c : cases) {
    HmacSha1 mac(c.key);
    auto tag = mac.mac(c.data);
    EXPECT_EQ(hex_of(tag).substr(0, c.tag.size()), c.tag) << "test case " << n;
    EXPECT_EQ(hex_of(hmac_sha1(c.key, c.data)), hex_of(tag)) << "test case " << n;
    ++n;
  }
}

// RFC 4231 section 4.
TEST(HmacSha256, Rfc4231Vectors) {
  const HmacCase cases[] = {
      {repeat(0x0b, 20), text("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {text("Jefe"), text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {repeat(0xaa, 20), repeat(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {counting_key(), repeat(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {repeat(0x0c, 20), text("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {repeat(0xaa, 131), text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {repeat(0xaa, 131),
       text("This is a test using a larger than block-size key and a larger than block-size data. The key needs "
            "to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  int n = 1;
  for (const auto& c : cases) {
    HmacSha256 mac(c.key);
    EXPECT_EQ(hex_of(mac.mac(c.data)).substr(0, c.tag.size()), c.tag) << "test case " << n;
    EXPECT_EQ(hex_of(hmac_sha256(c.key, c.data)).substr(0, c.tag.size()), c.tag) << "test case " << n;
    ++n;
  }
}

TEST(Hmac, RangesAreMacedAsIfJoined) {
  const Bytes data = text("what do ya want for nothing?");
  const ByteSpan all(data);
  HmacSha1 mac(as_bytes("Jefe"));
  const auto whole = mac.mac(all);
  EXPECT_EQ(hex_of(whole), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  // Split anywhere, including empty pieces, the tag is the same.
  EXPECT_EQ(mac.mac({all.first(4), all.subspan(4, 0), all.subspan(4, 13), all.subspan(17)}), whole);
  const ByteSpan pieces[] = {all.first(1), all.subspan(1)};
  EXPECT_EQ(mac.mac(std::span<const ByteSpan>(pieces)), whole);
}

// The SHA-1 MAC pads and counts the message itself: every length across the
// blocks' edges (55, 56, 63, 64 ...), whole or in pieces, with a short key
// and one hashed first, against libcrypto's own HMAC.
TEST(HmacSha1, EveryLengthAndSplitMatchesLibcrypto) {
  Bytes data(200);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
  for (const Bytes& key : {repeat(0x0b, 20), counting_key(), repeat(0xaa, 80)}) {
    HmacSha1 mac(key);
    for (size_t len = 0; len <= data.size(); ++len) {
      const ByteSpan all = ByteSpan(data).first(len);
      uint8_t expected[EVP_MAX_MD_SIZE];
      unsigned int expected_len = 0;
      ASSERT_NE(HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), all.data(), all.size(), expected,
                     &expected_len),
                nullptr);
      const std::string want = hex_of(ByteSpan(expected, expected_len));
      EXPECT_EQ(hex_of(mac.mac(all)), want) << "length " << len << ", key " << key.size();
      const ByteSpan pieces[] = {all.first(len / 3), ByteSpan{}, all.subspan(len / 3, len / 3),
                                 all.subspan(2 * (len / 3))};
      EXPECT_EQ(hex_of(mac.mac(std::span<const ByteSpan>(pieces))), want) << "length " << len << " in pieces";
    }
  }
}

TEST(Hmac, ReusedAndCopiedContextsGiveTheSameTags) {
  HmacSha256 mac(Bytes(20, 0x0b));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(hex_of(mac.mac(as_bytes("Hi There"))),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  HmacSha256 copy = mac;
  EXPECT_EQ(copy.mac(as_bytes("Hi There")), mac.mac(as_bytes("Hi There")));
  HmacSha256 other(as_bytes("Jefe"));
  other = copy;
  EXPECT_EQ(hex_of(other.mac(as_bytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
}

TEST(ConstantTimeEqual, ComparesContentsAndLengths) {
  const Bytes a = {1, 2, 3, 4};
  const Bytes b = {1, 2, 3, 5};
  EXPECT_TRUE(constant_time_equal(a, a));
  EXPECT_FALSE(constant_time_equal(a, b));
  EXPECT_FALSE(constant_time_equal(ByteSpan(a).first(3), a));
  EXPECT_TRUE(constant_time_equal(ByteSpan(a).first(3), ByteSpan(b).first(3)));
  EXPECT_TRUE(constant_time_equal({}, {}));
}

}  // namespace
}  // namespace tovrek::crypto
