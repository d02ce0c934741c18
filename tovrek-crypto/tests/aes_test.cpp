#include <array>
#include <stdexcept>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "testing/hex.hpp"
#include "tovrek-base/hex.hpp"
#include "tovrek-crypto/aes_block.hpp"
#include "tovrek-crypto/aes_ctr.hpp"
#include "tovrek-crypto/aes_gcm.hpp"

namespace tovrek::crypto {
namespace {

using tovrek::testing::hex_of;
using tovrek::testing::hex;

template <size_t N>
std::array<uint8_t, N> arr(std::string_view text) {
  Bytes b = hex(text);
  std::array<uint8_t, N> out{};
  if (b.size() != N) throw std::invalid_argument("vector length");
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

Bytes counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

// FIPS-197 appendices B, C.1 and C.3.
TEST(AesBlock, Fips197Vectors) {
  auto b = AesBlock::create(hex("2b7e151628aed2a6abf7158809cf4f3c"));
  ASSERT_TRUE(b);
  EXPECT_EQ(hex_of(b->encrypt(arr<16>("3243f6a8885a308d313198a2e0370734"))), "3925841d02dc09fbdc118597196a0b32");

  const auto plain = arr<16>("00112233445566778899aabbccddeeff");
  auto aes128 = AesBlock::create(counting(16));
  ASSERT_TRUE(aes128);
  EXPECT_EQ(aes128->key_size(), 16u);
  EXPECT_EQ(hex_of(aes128->encrypt(plain)), "69c4e0d86a7b0430d8cdb78070b4c55a");
  auto aes256 = AesBlock::create(counting(32));
  ASSERT_TRUE(aes256);
  EXPECT_EQ(hex_of(aes256->encrypt(plain)), "8ea2b7ca516745bfeafc49904b496089");

  // In place, and again: the context keeps no state between blocks.
  auto block = plain;
  aes256->encrypt(block, block);
  EXPECT_EQ(hex_of(block), "8ea2b7ca516745bfeafc49904b496089");
  AesBlock copy = *aes256;
  EXPECT_EQ(hex_of(copy.encrypt(plain)), "8ea2b7ca516745bfeafc49904b496089");
}

TEST(Aes, KeyLengthsOtherThan16And32AreRefused) {
  for (size_t n : {0u, 15u, 17u, 24u, 33u}) {
    EXPECT_EQ(AesBlock::create(Bytes(n)).error(), CryptoError::BadKeyLength) << n;
    EXPECT_EQ(AesCtr::create(Bytes(n)).error(), CryptoError::BadKeyLength) << n;
    EXPECT_EQ(AesGcm::create(Bytes(n)).error(), CryptoError::BadKeyLength) << n;
  }
  EXPECT_EQ(to_string(CryptoError::BadKeyLength), "the key length is not supported");
}

const char* const kCtrPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";

// NIST SP 800-38A F.5.1 and F.5.5.
TEST(AesCtr, Sp800_38aVectors) {
  const auto iv = arr<16>("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  struct Case {
    const char* key;
    const char* cipher;
  } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c",
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
       "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
       "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6"},
  };
  for (const auto& c : cases) {
    auto ctr = AesCtr::create(hex(c.key));
    ASSERT_TRUE(ctr);
    Bytes data = hex(kCtrPlain);
    ctr->apply(iv, data);
    EXPECT_EQ(hex_lower(data), c.cipher);
    // The same context with the IV reset decrypts; so does a copy.
    AesCtr copy = *ctr;
    copy.apply(iv, data);
    EXPECT_EQ(hex_lower(data), kCtrPlain);
  }
}

TEST(AesCtr, KeystreamRestartsAtEachIvAndSplitsAnywhere) {
  auto ctr = AesCtr::create(hex("2b7e151628aed2a6abf7158809cf4f3c"));
  ASSERT_TRUE(ctr);
  const auto iv = arr<16>("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  Bytes stream(64);
  ctr->keystream(iv, stream);
  // keystream XOR plaintext is the F.5.1 ciphertext.
  Bytes plain = hex(kCtrPlain);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] ^= stream[i];
  EXPECT_EQ(hex_lower(plain).substr(0, 32), "874d6191b620e3261bef6864990db6ce");
  // A 7-byte packet gets the first 7 keystream bytes, not the continuation.
  Bytes shortp(7);
  ctr->keystream(iv, shortp);
  EXPECT_EQ(hex_lower(shortp), hex_lower(ByteSpan(stream).first(7)));
  // Empty data is fine.
  ctr->apply(iv, {});
}

// libcrypto's own CTR mode over the same key and IV: long data, and counters
// that carry through every byte of the block.
Bytes libcrypto_ctr(ByteSpan key, std::span<const uint8_t, 16> iv, ByteSpan plain) {
  Bytes out(plain.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  const bool ok = ctx != nullptr &&
                  EVP_EncryptInit_ex(ctx, key.size() == 16 ? EVP_aes_128_ctr() : EVP_aes_256_ctr(), nullptr,
                                     key.data(), iv.data()) == 1 &&
                  EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(plain.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("libcrypto CTR");
  return out;
}

TEST(AesCtr, MatchesLibcryptoAcrossCounterCarries) {
  const char* const ivs[] = {"ffffffffffffffffffffffffffffffff", "000102030405060708090a0bfffffffe",
                             "f0f1f2f3f4f5f6f7fffffffffffffff0"};
  const size_t lengths[] = {1, 15, 16, 17, 160, 511, 512, 513, 1500, 4099};
  for (const Bytes& key : {counting(16), counting(32)}) {
    auto ctr = AesCtr::create(key);
    ASSERT_TRUE(ctr);
    for (const char* iv_text : ivs) {
      const auto iv = arr<16>(iv_text);
      for (size_t length : lengths) {
        const Bytes plain = counting(length);
        Bytes data = plain;
        ctr->apply(iv, data);
        EXPECT_EQ(hex_lower(data), hex_lower(libcrypto_ctr(key, iv, plain))) << iv_text << " " << length;
      }
    }
  }
}

struct GcmCase {
  const char* name;
  const char* key;
  const char* iv;
  const char* plain;
  const char* aad;
  const char* cipher;
  const char* tag;
};

const char* const kGcmKey = "feffe9928665731c6d6a8f9467308308";
const char* const kGcmKey256 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
const char* const kGcmIv = "cafebabefacedbaddecaf888";
const char* const kGcmPlain =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
const char* const kGcmPlain60 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39";
const char* const kGcmAad = "feedfacedeadbeeffeedfacedeadbeefabaddad2";

// The GCM specification's test cases 2-4 (AES-128) and 14-16 (AES-256).
const GcmCase kGcmCases[] = {
    {"2", "00000000000000000000000000000000", "000000000000000000000000", "00000000000000000000000000000000", "",
     "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    {"3", kGcmKey, kGcmIv, kGcmPlain, "",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"4", kGcmKey, kGcmIv, kGcmPlain60, kGcmAad,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
     "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {"14", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"15", kGcmKey256, kGcmIv, kGcmPlain, "",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"16", kGcmKey256, kGcmIv, kGcmPlain60, kGcmAad,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(AesGcm, SealMatchesTheSpecificationVectors) {
  for (const auto& c : kGcmCases) {
    auto gcm = AesGcm::create(hex(c.key));
    ASSERT_TRUE(gcm) << c.name;
    const Bytes aad = hex(c.aad);
    auto sealed = gcm->seal(hex(c.iv), {aad}, hex(c.plain));
    ASSERT_TRUE(sealed) << c.name;
    EXPECT_EQ(hex_lower(*sealed), std::string(c.cipher) + c.tag) << "test case " << c.name;

    // In place with the tag apart, the AAD in two ranges.
    Bytes data = hex(c.plain);
    std::array<uint8_t, 16> tag;
    const ByteSpan a(aad);
    ASSERT_TRUE(gcm->seal(hex(c.iv), {a.first(a.size() / 2), a.subspan(a.size() / 2)}, data, tag));
    EXPECT_EQ(hex_lower(data), c.cipher) << "test case " << c.name;
    EXPECT_EQ(hex_of(tag), c.tag) << "test case " << c.name;
  }
}

TEST(AesGcm, OpenMatchesTheSpecificationVectors) {
  for (const auto& c : kGcmCases) {
    auto gcm = AesGcm::create(hex(c.key));
    ASSERT_TRUE(gcm);
    const Bytes aad = hex(c.aad);
    auto opened = gcm->open(hex(c.iv), {aad}, hex(std::string(c.cipher) + c.tag));
    ASSERT_TRUE(opened) << c.name;
    EXPECT_EQ(hex_lower(*opened), c.plain) << "test case " << c.name;
  }
}

TEST(AesGcm, AnyAlteredByteFailsAndHandsOutNoPlaintext) {
  const GcmCase& c = kGcmCases[2];  // test case 4: with AAD
  auto gcm = AesGcm::create(hex(c.key));
  ASSERT_TRUE(gcm);
  const Bytes iv = hex(c.iv), aad = hex(c.aad), cipher = hex(c.cipher), tag = hex(c.tag);

  Bytes bad_tag = tag;
  bad_tag[15] ^= 1;
  Bytes data = cipher;
  EXPECT_EQ(gcm->open(iv, {aad}, data, bad_tag).error(), CryptoError::AuthenticationFailed);
  EXPECT_EQ(data, cipher) << "the buffer holds the ciphertext again";

  Bytes bad_aad = aad;
  bad_aad[0] ^= 0x80;
  EXPECT_EQ(gcm->open(iv, {bad_aad}, data, tag).error(), CryptoError::AuthenticationFailed);
  EXPECT_EQ(data, cipher);

  Bytes sealed = cipher;
  sealed.insert(sealed.end(), tag.begin(), tag.end());
  sealed[10] ^= 0x01;
  auto opened = gcm->open(iv, {aad}, sealed);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), CryptoError::AuthenticationFailed);
  EXPECT_EQ(to_string(opened.error()), "the authentication tag does not match");

  // The context is still good afterwards.
  data = cipher;
  ASSERT_TRUE(gcm->open(iv, {aad}, data, tag));
  EXPECT_EQ(hex_lower(data), c.plain);
}

TEST(AesGcm, RefusesBadIvAndTagLengths) {
  auto gcm = AesGcm::create(Bytes(16));
  ASSERT_TRUE(gcm);
  Bytes data(16);
  std::array<uint8_t, 16> tag{};
  EXPECT_EQ(gcm->seal(Bytes(8), {}, data, tag).error(), CryptoError::BadIvLength);
  EXPECT_EQ(gcm->seal(Bytes(12), {}, data, std::span<uint8_t>(tag).first(12)).error(), CryptoError::BadTagLength);
  EXPECT_EQ(gcm->open(Bytes(16), {}, data, tag).error(), CryptoError::BadIvLength);
  EXPECT_EQ(gcm->open(Bytes(12), {}, data, ByteSpan(tag).first(8)).error(), CryptoError::BadTagLength);
  EXPECT_EQ(gcm->open(Bytes(12), {}, Bytes(15)).error(), CryptoError::BadTagLength);
}

TEST(AesGcm, EmptyPlaintextOnlyAuthenticates) {
  // The GCM specification's test case 13: AES-256, zero key and IV, nothing else.
  auto gcm = AesGcm::create(Bytes(32));
  ASSERT_TRUE(gcm);
  auto sealed = gcm->seal(Bytes(12), {}, ByteSpan{});
  ASSERT_TRUE(sealed);
  EXPECT_EQ(hex_lower(*sealed), "530f8afbc74536b9a963b4f1c4cb738b");
  auto opened = gcm->open(Bytes(12), {}, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());
}

}  // namespace
}  // namespace tovrek::crypto
