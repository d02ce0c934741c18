#include "tovrek-crypto/p256.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "testing/hex.hpp"
#include "tovrek-base/hex.hpp"
#include "tovrek-crypto/digest.hpp"
#include "tovrek-crypto/rfc6979.hpp"

namespace tovrek::crypto {
namespace {

using tovrek::testing::hex_of;
using tovrek::testing::hex;

// RFC 6979 appendix A.2.5: the P-256 key pair.
const char* const kX = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
const char* const kUx = "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6";
const char* const kUy = "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
// The order n, and the generator G (SEC 2).
const char* const kN = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
const char* const kGx = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
const char* const kGy = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";

struct SignCase {
  const char* message;
  const char* k;
  const char* r;
  const char* s;
};

// RFC 6979 appendix A.2.5, with SHA-256.
const SignCase kSignCases[] = {
    {"sample", "a6e3c57dd01abe90086538398355dd4c3b17aa873382b0f24d6129493d8aad60",
     "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
     "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
    {"test", "d16b6ae827f17175e040871a1c7ec3500192c4c92677336ec2537acaee0008e0",
     "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
     "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
};

P256PrivateKey rfc_key() {
  auto key = P256PrivateKey::from_scalar(hex(kX));
  if (!key) throw std::runtime_error("rfc key");
  return *key;
}

Bytes uncompressed(const char* x, const char* y) { return hex(std::string("04") + x + y); }

TEST(Rfc6979, NonceMatchesAppendixA25) {
  for (const auto& c : kSignCases) {
    Rfc6979Nonces nonces(hex(kX), sha256(as_bytes(c.message)));
    EXPECT_EQ(hex_of(nonces.next()), c.k) << c.message;
  }
}

TEST(Rfc6979, LaterCandidatesDifferAndStayInRange) {
  Rfc6979Nonces nonces(hex(kX), sha256(as_bytes("sample")));
  const auto first = nonces.next();
  const auto second = nonces.next();
  EXPECT_NE(hex_of(first), hex_of(second));
  EXPECT_LT(hex_of(second), kN);  // same-length lower-case hex compares as numbers
}

TEST(P256Sign, DeterministicSignaturesMatchAppendixA25) {
  const P256PrivateKey key = rfc_key();
  for (const auto& c : kSignCases) {
    auto sig = key.sign_message(as_bytes(c.message));
    ASSERT_TRUE(sig) << c.message;
    EXPECT_EQ(hex_of(sig->r), c.r) << c.message;
    EXPECT_EQ(hex_of(sig->s), c.s) << c.message;
    // The same message and key always give the same signature, and it verifies.
    auto again = key.sign_digest(sha256(as_bytes(c.message)));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *sig);
    EXPECT_TRUE(key.public_key().verify_message(as_bytes(c.message), *sig));
  }
  EXPECT_EQ(key.sign_digest(Bytes(31)).error(), CryptoError::BadDigestLength);
}

TEST(P256PrivateKey, PublicKeyIsTheScalarTimesG) {
  EXPECT_EQ(hex_of(rfc_key().public_key().uncompressed()), hex_lower(uncompressed(kUx, kUy)));
  Bytes one(32);
  one[31] = 1;
  auto g = P256PrivateKey::from_scalar(one);
  ASSERT_TRUE(g);
  EXPECT_EQ(hex_of(g->public_key().uncompressed()), hex_lower(uncompressed(kGx, kGy)));
  EXPECT_EQ(to_string(*g), "REDACTED");
}

TEST(P256PrivateKey, ScalarsOutsideOneToNMinusOneAreRefused) {
  Bytes n = hex(kN);
  Bytes n_minus_1 = n;
  n_minus_1[31] -= 1;
  Bytes n_plus_1 = n;
  n_plus_1[31] += 1;
  EXPECT_EQ(P256PrivateKey::from_scalar(Bytes(32)).error(), CryptoError::BadScalar);
  EXPECT_EQ(P256PrivateKey::from_scalar(n).error(), CryptoError::BadScalar);
  EXPECT_EQ(P256PrivateKey::from_scalar(n_plus_1).error(), CryptoError::BadScalar);
  EXPECT_EQ(P256PrivateKey::from_scalar(Bytes(32, 0xff)).error(), CryptoError::BadScalar);
  EXPECT_TRUE(P256PrivateKey::from_scalar(n_minus_1));
  EXPECT_EQ(P256PrivateKey::from_scalar(Bytes(31, 1)).error(), CryptoError::BadKeyLength);
  EXPECT_EQ(P256PrivateKey::from_scalar(Bytes(33, 1)).error(), CryptoError::BadKeyLength);
  EXPECT_EQ(to_string(CryptoError::BadScalar), "not a P-256 private key");
}

TEST(P256PublicKey, ReadsUncompressedAndCompressedForms) {
  const Bytes u = uncompressed(kUx, kUy);
  auto key = P256PublicKey::from_sec1(u);
  ASSERT_TRUE(key);
  EXPECT_EQ(hex_of(key->uncompressed()), hex_lower(u));
  // Uy is odd, so the compressed form starts with 03.
  EXPECT_EQ(hex_of(key->compressed()), std::string("03") + kUx);
  auto from_compressed = P256PublicKey::from_sec1(key->compressed());
  ASSERT_TRUE(from_compressed);
  EXPECT_EQ(*from_compressed, *key);
  // G has an odd y too; -G (same x, even y) comes back from 02.
  auto minus_g = P256PublicKey::from_sec1(hex(std::string("02") + kGx));
  ASSERT_TRUE(minus_g);
  EXPECT_EQ(minus_g->uncompressed()[64] & 1, 0);
  EXPECT_EQ(hex_of(minus_g->uncompressed()).substr(2, 64), kGx);
}

TEST(P256PublicKey, RefusesOtherEncodingsAndPointsOffTheCurve) {
  const Bytes u = uncompressed(kUx, kUy);
  struct Case {
    const char* what;
    Bytes point;
    CryptoError error;
  };
  Bytes hybrid = u;
  hybrid[0] = 0x07;  // hybrid form with the right parity of y
  Bytes hybrid_even = u;
  hybrid_even[0] = 0x06;
  Bytes off_curve = u;
  off_curve[64] ^= 0x01;
  Bytes x_only = hex(std::string("05") + kUx);
  const Case cases[] = {
      {"hybrid 07", hybrid, CryptoError::BadPointEncoding},
      {"hybrid 06", hybrid_even, CryptoError::BadPointEncoding},
      {"infinity", hex("00"), CryptoError::BadPointEncoding},
      {"empty", {}, CryptoError::BadPointEncoding},
      {"x-only 05", x_only, CryptoError::BadPointEncoding},
      {"uncompressed too short", Bytes(u.begin(), u.end() - 1), CryptoError::BadPointEncoding},
      {"uncompressed too long", [&] { Bytes b = u; b.push_back(0); return b; }(), CryptoError::BadPointEncoding},
      {"04 with 32 bytes", hex(std::string("04") + kUx), CryptoError::BadPointEncoding},
      {"02 with 64 bytes", hex(std::string("02") + kUx + kUy), CryptoError::BadPointEncoding},
      {"raw 64 bytes", hex(std::string(kUx) + kUy), CryptoError::BadPointEncoding},
      {"off the curve", off_curve, CryptoError::PointNotOnCurve},
      {"x = 1 has no y", hex("02" + std::string(62, '0') + "01"), CryptoError::PointNotOnCurve},
      {"x = p", hex("02ffffffff00000001000000000000000000000000ffffffffffffffffffffffff"),
       CryptoError::PointNotOnCurve},
      {"zero coordinates", hex("04" + std::string(128, '0')), CryptoError::PointNotOnCurve},
  };
  for (const auto& c : cases) {
    auto key = P256PublicKey::from_sec1(c.point);
    ASSERT_FALSE(key) << c.what;
    EXPECT_EQ(key.error(), c.error) << c.what;
  }
}

TEST(P256Ecdh, BothSidesAgree) {
  const P256PrivateKey a = rfc_key();
  Bytes scalar_b(32, 0x42);
  auto b = P256PrivateKey::from_scalar(scalar_b);
  ASSERT_TRUE(b);
  auto ab = a.ecdh(b->public_key());
  auto ba = b->ecdh(a.public_key());
  ASSERT_TRUE(ab);
  ASSERT_TRUE(ba);
  EXPECT_EQ(hex_of(ab->span()), hex_of(ba->span()));
  EXPECT_EQ(to_string(*ab), "REDACTED");

  // With d = 1 the shared secret is the peer's x coordinate.
  Bytes one(32);
  one[31] = 1;
  auto unit = P256PrivateKey::from_scalar(one);
  ASSERT_TRUE(unit);
  auto shared = unit->ecdh(a.public_key());
  ASSERT_TRUE(shared);
  EXPECT_EQ(hex_of(shared->span()), kUx);
}

TEST(P256Verify, RefusesTamperedAndOutOfRangeSignatures) {
  const P256PrivateKey key = rfc_key();
  const P256PublicKey& pub = key.public_key();
  auto sig = key.sign_message(as_bytes("sample"));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(pub.verify_message(as_bytes("sample"), *sig));
  EXPECT_TRUE(pub.verify_message_der(as_bytes("sample"), sig->der()));
  EXPECT_TRUE(pub.verify_digest_der(sha256(as_bytes("sample")), sig->der()));

  EXPECT_EQ(pub.verify_message(as_bytes("samplf"), *sig).error(), CryptoError::SignatureInvalid);
  EcdsaSignature flipped = *sig;
  flipped.s[31] ^= 1;
  EXPECT_EQ(pub.verify_message(as_bytes("sample"), flipped).error(), CryptoError::SignatureInvalid);
  EcdsaSignature zero_r = *sig;
  zero_r.r.fill(0);
  EXPECT_EQ(pub.verify_message(as_bytes("sample"), zero_r).error(), CryptoError::SignatureInvalid);
  // s + n would be the same residue; it is refused for being out of range.
  EcdsaSignature n_s = *sig;
  const Bytes n = hex(kN);
  std::copy(n.begin(), n.end(), n_s.s.begin());
  EXPECT_EQ(pub.verify_message(as_bytes("sample"), n_s).error(), CryptoError::SignatureInvalid);
  // Another key does not verify it.
  auto other = P256PublicKey::from_sec1(uncompressed(kGx, kGy));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->verify_message(as_bytes("sample"), *sig).error(), CryptoError::SignatureInvalid);

  EXPECT_EQ(pub.verify_digest(Bytes(20), *sig).error(), CryptoError::BadDigestLength);
  Bytes der = sig->der();
  der.push_back(0);
  EXPECT_EQ(pub.verify_message_der(as_bytes("sample"), der).error(), CryptoError::MalformedSignature);
  EXPECT_EQ(to_string(CryptoError::SignatureInvalid), "the signature does not verify");
}

// A signature made by libcrypto's own ECDSA (random nonce, DER output) verifies here.
TEST(P256Verify, AcceptsSignaturesMadeByLibcrypto) {
  EVP_PKEY* raw = EVP_EC_gen("P-256");
  ASSERT_NE(raw, nullptr);
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> pkey(raw, EVP_PKEY_free);
  uint8_t point[65];
  size_t point_len = 0;
  ASSERT_EQ(EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point,
                                            &point_len),
            1);
  auto pub = P256PublicKey::from_sec1(ByteSpan(point, point_len));
  ASSERT_TRUE(pub);

  const ByteSpan message = as_bytes("a message signed elsewhere");
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  uint8_t der[80];
  size_t der_len = sizeof der;
  ASSERT_EQ(EVP_DigestSignInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, pkey.get(), nullptr), 1);
  ASSERT_EQ(EVP_DigestSign(md.get(), der, &der_len, message.data(), message.size()), 1);
  EXPECT_TRUE(pub->verify_message_der(message, ByteSpan(der, der_len)));
  EXPECT_EQ(pub->verify_message_der(as_bytes("another message"), ByteSpan(der, der_len)).error(),
            CryptoError::SignatureInvalid);
}

}  // namespace
}  // namespace tovrek::crypto
