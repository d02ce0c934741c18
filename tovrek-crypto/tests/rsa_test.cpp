#include "tovrek-crypto/rsa.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "testing/hex.hpp"
#include "tovrek-crypto/digest.hpp"

namespace tovrek::crypto {
namespace {

using tovrek::testing::hex;

Bytes bn_bytes(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) throw std::runtime_error("get_bn_param");
  Bytes out(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

// A 2048-bit key made by libcrypto, and PKCS#1 v1.5 signatures made with it.
class RsaVerify : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key_ = EVP_RSA_gen(2048); }
  static void TearDownTestSuite() {
    EVP_PKEY_free(key_);
    key_ = nullptr;
  }

  static Bytes sign(DigestAlgorithm algorithm, ByteSpan digest) {
    const char* names[] = {"MD5", "SHA1", "SHA256", "SHA384", "SHA512"};
    EVP_MD* md = EVP_MD_fetch(nullptr, names[static_cast<size_t>(algorithm)], nullptr);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr);
    Bytes sig(256);
    size_t len = sig.size();
    const bool ok = ctx && md && EVP_PKEY_sign_init(ctx) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(ctx, md) == 1 &&
                    EVP_PKEY_sign(ctx, sig.data(), &len, digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_MD_free(md);
    if (!ok) throw std::runtime_error("RSA sign");
    sig.resize(len);
    return sig;
  }

  static RsaPublicKey public_key() {
    auto key = RsaPublicKey::from_components(bn_bytes(key_, OSSL_PKEY_PARAM_RSA_N), bn_bytes(key_, OSSL_PKEY_PARAM_RSA_E));
    if (!key) throw std::runtime_error("from_components");
    return *key;
  }

  static EVP_PKEY* key_;
};

EVP_PKEY* RsaVerify::key_ = nullptr;

TEST_F(RsaVerify, AcceptsSignaturesOverEachDigest) {
  ASSERT_NE(key_, nullptr);
  const RsaPublicKey pub = public_key();
  EXPECT_EQ(pub.modulus_bits(), 2048u);
  EXPECT_EQ(pub.modulus_size(), 256u);
  const ByteSpan message = as_bytes("handshake transcript");
  for (DigestAlgorithm a : {DigestAlgorithm::Sha1, DigestAlgorithm::Sha256, DigestAlgorithm::Sha384,
                            DigestAlgorithm::Sha512}) {
    const Bytes d = digest(a, message);
    const Bytes sig = sign(a, d);
    EXPECT_TRUE(pub.verify_pkcs1_v15(a, d, sig)) << static_cast<int>(a);
  }
}

TEST_F(RsaVerify, RefusesTamperedSignaturesAndDigests) {
  const RsaPublicKey pub = public_key();
  const Bytes d = digest(DigestAlgorithm::Sha256, as_bytes("handshake transcript"));
  const Bytes sig = sign(DigestAlgorithm::Sha256, d);
  ASSERT_TRUE(pub.verify_pkcs1_v15(DigestAlgorithm::Sha256, d, sig));

  Bytes bad_sig = sig;
  bad_sig[100] ^= 0x10;
  EXPECT_EQ(pub.verify_pkcs1_v15(DigestAlgorithm::Sha256, d, bad_sig).error(), CryptoError::SignatureInvalid);
  Bytes bad_digest = d;
  bad_digest[0] ^= 1;
  EXPECT_EQ(pub.verify_pkcs1_v15(DigestAlgorithm::Sha256, bad_digest, sig).error(), CryptoError::SignatureInvalid);
  // A SHA-256 DigestInfo does not pass as another algorithm's.
  const Bytes d512 = digest(DigestAlgorithm::Sha512, as_bytes("handshake transcript"));
  EXPECT_EQ(pub.verify_pkcs1_v15(DigestAlgorithm::Sha512, d512, sig).error(), CryptoError::SignatureInvalid);
  // The signature must be exactly as long as the modulus.
  Bytes short_sig(sig.begin() + 1, sig.end());
  EXPECT_EQ(pub.verify_pkcs1_v15(DigestAlgorithm::Sha256, d, short_sig).error(), CryptoError::SignatureInvalid);
  Bytes long_sig = sig;
  long_sig.insert(long_sig.begin(), 0);
  EXPECT_EQ(pub.verify_pkcs1_v15(DigestAlgorithm::Sha256, d, long_sig).error(), CryptoError::SignatureInvalid);

  EXPECT_EQ(pub.verify_pkcs1_v15(DigestAlgorithm::Sha256, Bytes(20), sig).error(), CryptoError::BadDigestLength);
  EXPECT_EQ(pub.verify_pkcs1_v15(DigestAlgorithm::Md5, Bytes(16), sig).error(), CryptoError::UnsupportedDigest);
}

TEST(RsaPublicKey, RefusesComponentsThatAreNoRsaKey) {
  const Bytes n = hex("c5" + std::string(252, 'a') + "ab");  // a 1024-bit odd number: shape only
  const Bytes e = hex("010001");
  ASSERT_TRUE(RsaPublicKey::from_components(n, e));
  Bytes padded_n = n;
  padded_n.insert(padded_n.begin(), {0, 0});
  auto padded = RsaPublicKey::from_components(padded_n, hex("00010001"));
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->modulus_bits(), 1024u);

  Bytes even_n = n;
  even_n.back() &= 0xfe;
  struct Case {
    const char* what;
    Bytes n, e;
  } cases[] = {
      {"empty modulus", {}, e},
      {"zero modulus", Bytes(4), e},
      {"even modulus", even_n, e},
      {"modulus over 16384 bits", [] { Bytes b(2049, 0xff); return b; }(), e},
      {"empty exponent", n, {}},
      {"exponent 1", n, hex("01")},
      {"even exponent", n, hex("010000")},
      {"exponent not below n", n, n},
  };
  for (const auto& c : cases) {
    auto key = RsaPublicKey::from_components(c.n, c.e);
    ASSERT_FALSE(key) << c.what;
    EXPECT_EQ(key.error(), CryptoError::BadRsaKey) << c.what;
  }
  EXPECT_EQ(to_string(CryptoError::BadRsaKey), "the RSA key is not acceptable");
}

}  // namespace
}  // namespace tovrek::crypto
