// Published test vectors: RFC 3711 appendix B (f8, AES-CM keystream, key
// derivation) and RFC 7714 sections 16 and 17 (AES-GCM SRTP and SRTCP).
#include <array>

#include <gtest/gtest.h>

#include "testing/hex.hpp"
#include "tovrek-crypto/aes_ctr.hpp"
#include "tovrek-rtp/srtp/cipher.hpp"
#include "tovrek-rtp/srtp/f8.hpp"
#include "tovrek-rtp/srtp/kdf.hpp"
#include "tovrek-rtp/srtp/transform.hpp"

namespace tovrek::rtp {
namespace {

using tovrek::testing::hex;
using tovrek::testing::hex_of;

TEST(SrtpVectors, F8AppendixB1) {
  const Bytes key = hex("234829008467be186c3de14aae72d62c");
  const Bytes salt = hex("32f2870d");
  auto f8 = AesF8::create(key, salt);
  ASSERT_TRUE(f8);
  // IV = 0x00 || M, PT, SEQ, TS, SSRC || ROC.
  const Bytes iv = hex("006e5cba50681de55c621599d462564a");
  Bytes data(as_bytes("pseudorandomness is the next best thing").begin(),
             as_bytes("pseudorandomness is the next best thing").end());
  f8->apply(std::span<const uint8_t, 16>(iv.data(), 16), data);
  EXPECT_EQ(hex_of(data), "019ce7a26e7854014a6366aa95d4eefd1ad4172a14f9faf455b7f1d4b62bd08f562c0eef7c4802");
}

TEST(SrtpVectors, F8ThroughTheSrtpCipher) {
  // The same vector with the IV built from the packet header and the ROC. The
  // f8 mask is the salt followed by 0x55 bytes, so the 4-byte salt of the
  // vector is the 14-byte salt 32f2870d followed by ten 0x55 bytes.
  auto cipher = SrtpCipher::create(SrtpSuite::AesF8, hex("234829008467be186c3de14aae72d62c"),
                                   hex("32f2870d 55555555555555555555"), Bytes(20, 0));
  ASSERT_TRUE(cipher);
  const Bytes header = hex("806e5cba50681de55c621599");
  Bytes data(as_bytes("pseudorandomness is the next best thing").begin(),
             as_bytes("pseudorandomness is the next best thing").end());
  ASSERT_TRUE(cipher->apply_rtp(header, 0xd462564a, 0, data));
  EXPECT_EQ(hex_of(data), "019ce7a26e7854014a6366aa95d4eefd1ad4172a14f9faf455b7f1d4b62bd08f562c0eef7c4802");
}

TEST(SrtpVectors, AesCmKeystreamAppendixB2) {
  // The session salt is shifted into the IV; SSRC and index are zero.
  const Bytes key = hex("2B7E151628AED2A6ABF7158809CF4F3C");
  auto ctr = crypto::AesCtr::create(key);
  ASSERT_TRUE(ctr);
  const Bytes iv = hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD0000");
  Bytes stream(0xFF02 * 16, 0);
  ctr->apply(std::span<const uint8_t, 16>(iv.data(), 16), stream);
  const ByteSpan s(stream);
  EXPECT_EQ(hex_of(s.first(48)),
            "e03ead0935c95e80e166b16dd92b4eb4d23513162b02d0f72a43a2fe4a5f97ab41e95b3bb0a2e8dd477901e4fca894c0");
  EXPECT_EQ(hex_of(s.subspan(0xFEFF * 16, 48)),
            "ec8cdf7398607cb0f2d21675ea9ea1e4362b7c3c6773516318a077d7fc5073ae6a2cc3787889374fbeb4c81b17ba6c44");
}

TEST(SrtpVectors, AesCmPacketIvLayout) {
  // Through the cipher: salt F0..FD with SSRC 0 and index 0 gives the B.2 IV,
  // so the first keystream block over a zero payload is the first B.2 block.
  const Bytes key = hex("2B7E151628AED2A6ABF7158809CF4F3C");
  const Bytes salt = hex("F0F1F2F3F4F5F6F7F8F9FAFBFCFD");
  auto cipher = SrtpCipher::create(SrtpSuite::AesCm80, key, salt, Bytes(20, 0));
  ASSERT_TRUE(cipher);
  const Bytes header = hex("80000000 00000000 00000000");
  Bytes zeros(16, 0);
  ASSERT_TRUE(cipher->apply_rtp(header, 0, 0, zeros));
  EXPECT_EQ(hex_of(zeros), "e03ead0935c95e80e166b16dd92b4eb4");
}

TEST(SrtpVectors, KeyDerivationAppendixB3) {
  const SrtpMasterKey master =
      SrtpMasterKey::make(hex("E1F97A0D3E018BE0D64FA32C06DE4139"), hex("0EC675AD498AFEEBB6960B3AABE6"));
  EXPECT_EQ(hex_of(srtp_kdf(master, kLabelRtpEncryption, 0, 16).span()), "c61e7a93744f39ee10734afe3ff7a087");
  EXPECT_EQ(hex_of(srtp_kdf(master, kLabelRtpSalt, 0, 14).span()), "30cbbc08863d8c85d49db34a9ae1");
  EXPECT_EQ(hex_of(srtp_kdf(master, kLabelRtpAuthentication, 0, 94).span()),
            "cebe321f6ff7716b6fd4ab49af256a156d38baa48f0a0acf3c34e2359e6cdbce"
            "e049646c43d9327ad175578ef72270986371c10c9a369ac2f94a8c5fbcdddc25"
            "6d6e919a48b610ef17c2041e474035766b68642c59bbfc2f34db60dbdfb2");
  const SrtpSessionKeys keys = srtp_session_keys(master, std::nullopt, 123456, 16, 14, 20, kSrtpLabels);
  EXPECT_EQ(hex_of(keys.encryption.span()), "c61e7a93744f39ee10734afe3ff7a087");
  EXPECT_EQ(hex_of(keys.salt.span()), "30cbbc08863d8c85d49db34a9ae1");
  ASSERT_TRUE(keys.authentication);
  EXPECT_EQ(hex_of(keys.authentication->span()), "cebe321f6ff7716b6fd4ab49af256a156d38baa4");
}

TEST(SrtpVectors, KeyDerivationRate) {
  const SrtpMasterKey master =
      SrtpMasterKey::make(hex("E1F97A0D3E018BE0D64FA32C06DE4139"), hex("0EC675AD498AFEEBB6960B3AABE6"));
  // With a rate of 2^4, indexes 0..15 share r = 0 and 16 moves to r = 1.
  const auto at15 = srtp_session_keys(master, uint8_t{4}, 15, 16, 14, 20, kSrtpLabels);
  const auto at16 = srtp_session_keys(master, uint8_t{4}, 16, 16, 14, 20, kSrtpLabels);
  EXPECT_EQ(hex_of(at15.encryption.span()), "c61e7a93744f39ee10734afe3ff7a087");
  EXPECT_EQ(hex_of(at16.encryption.span()), hex_of(srtp_kdf(master, 0, 1, 16).span()));
  EXPECT_NE(hex_of(at16.encryption.span()), hex_of(at15.encryption.span()));
  EXPECT_EQ(srtp_kdf_r(uint8_t{4}, 15), 0u);
  EXPECT_EQ(srtp_kdf_r(uint8_t{4}, 16), 1u);
  EXPECT_EQ(srtp_kdf_r(std::nullopt, 1 << 20), 0u);
}

TEST(SrtpVectors, Aes256KeyDerivation) {
  // A 32-byte master key runs the PRF under AES-256 and yields 32-byte keys.
  const SrtpMasterKey master = SrtpMasterKey::make(Bytes(32, 0x11), Bytes(14, 0x22));
  const SecretBytes key = srtp_kdf(master, kLabelRtpEncryption, 0, 32);
  ASSERT_EQ(key.size(), 32u);
  auto ctr = crypto::AesCtr::create(Bytes(32, 0x11));
  ASSERT_TRUE(ctr);
  Bytes x(16, 0);
  std::fill_n(x.begin(), 14, 0x22);
  Bytes expected(32, 0);
  ctr->keystream(std::span<const uint8_t, 16>(x.data(), 16), expected);
  EXPECT_EQ(hex_of(key.span()), hex_of(expected));
  EXPECT_TRUE(srtp_kdf(SrtpMasterKey::make(Bytes(15, 0), Bytes(14, 0)), 0, 0, 16).empty());
}

// RFC 7714: the vectors give the session key and salt directly.
constexpr const char* kGcmSalt = "517569642070726f2071756f";
constexpr const char* kRtpPlain =
    "8040f17b 8041f8d3 5501a0b2 47616c6c 69612065 7374206f 6d6e6973 20646976 69736120 696e2070 61727465 73207472 6573";
constexpr const char* kRtcpPlain =
    "81c8000d 4d617273 4e545031 4e545032 52545020 0000042a 0000e930 4c756e61 deadbeef deadbeef deadbeef deadbeef "
    "deadbeef";

SrtpCipher gcm_cipher(SrtpSuite suite, size_t key_len) {
  Bytes key(key_len);
  for (size_t i = 0; i < key_len; ++i) key[i] = static_cast<uint8_t>(i);
  auto cipher = SrtpCipher::create(suite, key, hex(kGcmSalt), {});
  EXPECT_TRUE(cipher);
  return std::move(*cipher);
}

struct GcmRtpCase {
  SrtpSuite suite;
  size_t key_len;
  const char* protected_hex;
};

TEST(SrtpVectors, GcmRtpSections16) {
  const GcmRtpCase cases[] = {
      {SrtpSuite::AeadAes128Gcm, 16,
       "8040f17b 8041f8d3 5501a0b2 f24de3a3 fb34de6c acba861c 9d7e4bca be633bd5 0d294e6f 42a5f47a 51c7d19b 36de3adf "
       "8833899d 7f27beb1 6a9152cf 765ee439 0cce"},
      {SrtpSuite::AeadAes256Gcm, 32,
       "8040F17B8041F8D35501A0B232B1DE78A822FE12EF9F78FA332E33AAB18012389A58E2F3B50B2A0276FFAE0F1BA63799B87B7AA3DB36"
       "DFFFD6B0F9BB7878D7A76C13"},
  };
  for (const GcmRtpCase& c : cases) {
    SrtpCipher cipher = gcm_cipher(c.suite, c.key_len);
    SrtpParams params;
    params.suite = c.suite;
    const Bytes plain = hex(kRtpPlain);
    Bytes buffer(plain.size() + 16);
    std::copy(plain.begin(), plain.end(), buffer.begin());
    auto n = seal_rtp(cipher, params, buffer, plain.size(), 12, 0);
    ASSERT_TRUE(n);
    EXPECT_EQ(hex_of(ByteSpan(buffer).first(*n)), hex_of(hex(c.protected_hex)));
    auto clear = open_rtp(cipher, params, std::span<uint8_t>(buffer).first(*n), 12, 0);
    ASSERT_TRUE(clear);
    EXPECT_EQ(hex_of(ByteSpan(buffer).first(*clear)), hex_of(plain));
  }
}

TEST(SrtpVectors, GcmRtcpSection17) {
  SrtpCipher cipher = gcm_cipher(SrtpSuite::AeadAes128Gcm, 16);
  const Bytes plain = hex(kRtcpPlain);
  struct Case {
    bool encrypt;
    const char* protected_hex;
  };
  const Case cases[] = {
      {true,
       "81c8000d 4d617273 63e94885 dcdab67c a727d766 2f6b7e99 7ff5c0f7 6c06f32d c676a5f1 730d6fda 4ce09b46 86303ded "
       "0bb9275b c84aa458 96cf4d2f c5abf872 45d9eade 800005d4"},
      {false,
       "81c8000d 4d617273 4e545031 4e545032 52545020 0000042a 0000e930 4c756e61 deadbeef deadbeef deadbeef deadbeef "
       "deadbeef 841dd968 3dd78ec9 2ae58790 125f62b3 000005d4"},
  };
  for (const Case& c : cases) {
    SrtpParams params;
    params.suite = SrtpSuite::AeadAes128Gcm;
    params.encrypt_rtcp = c.encrypt;
    Bytes buffer(plain.size() + 20);
    std::copy(plain.begin(), plain.end(), buffer.begin());
    auto n = seal_rtcp(cipher, params, buffer, plain.size(), 0x5d4);
    ASSERT_TRUE(n);
    EXPECT_EQ(hex_of(ByteSpan(buffer).first(*n)), hex_of(hex(c.protected_hex)));
    auto layout = srtcp_layout(params, ByteSpan(buffer).first(*n));
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->index, 0x5d4u);
    EXPECT_EQ(layout->encrypted, c.encrypt);
    auto clear = open_rtcp(cipher, params, std::span<uint8_t>(buffer).first(*n), *layout);
    ASSERT_TRUE(clear);
    EXPECT_EQ(hex_of(ByteSpan(buffer).first(*clear)), hex_of(plain));
  }
}

TEST(SrtpVectors, GcmOpenFailureLeavesTheCiphertext) {
  SrtpCipher cipher = gcm_cipher(SrtpSuite::AeadAes128Gcm, 16);
  SrtpParams params;
  params.suite = SrtpSuite::AeadAes128Gcm;
  Bytes packet = hex(
      "8040f17b 8041f8d3 5501a0b2 f24de3a3 fb34de6c acba861c 9d7e4bca be633bd5 0d294e6f 42a5f47a 51c7d19b 36de3adf "
      "8833899d 7f27beb1 6a9152cf 765ee439 0cce");
  packet[20] ^= 1;
  const Bytes before = packet;
  auto clear = open_rtp(cipher, params, packet, 12, 0);
  ASSERT_FALSE(clear);
  EXPECT_EQ(clear.error(), SrtpError::of(SrtpError::Kind::AuthenticationFailed));
  EXPECT_EQ(packet, before);
}

}  // namespace
}  // namespace tovrek::rtp
