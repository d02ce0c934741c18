#include "tovrek-dtls/handshake/key_schedule.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>

#include "tovrek-crypto/entropy.hpp"

namespace tovrek::dtls {
namespace {

// OpenSSL's TLS 1.2 PRF (EVP_KDF "TLS1-PRF" with SHA-256) as the reference.
Bytes openssl_prf(ByteSpan secret, std::string_view label, ByteSpan seed, size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  Bytes label_seed(label.begin(), label.end());
  label_seed.insert(label_seed.end(), seed.begin(), seed.end());
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, label_seed.data(), label_seed.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(n);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

Bytes random_bytes(crypto::Entropy& e, size_t n) {
  Bytes out;
  while (out.size() < n) {
    auto d = e.draw();
    out.insert(out.end(), d.begin(), d.end());
  }
  out.resize(n);
  return out;
}

TEST(TlsPrf, EqualsOpenSslOnRandomInputs) {
  std::array<uint8_t, 32> seed{7};
  crypto::Entropy e(seed);
  const std::string_view labels[] = {kLabelExtendedMasterSecret, kLabelKeyExpansion, kLabelClientFinished,
                                     kLabelServerFinished, kLabelDtlsSrtp};
  for (int round = 0; round < 40; ++round) {
    size_t secret_len = 1 + e.draw_u32() % 96;
    size_t seed_len = e.draw_u32() % 80;
    size_t out_len = 1 + e.draw_u32() % 200;
    Bytes secret = random_bytes(e, secret_len);
    Bytes s = random_bytes(e, seed_len);
    std::string_view label = labels[round % 5];
    Bytes ours(out_len);
    // The seed handed over in two pieces must act as one.
    size_t cut = seed_len / 2;
    prf(secret, label, {ByteSpan(s).first(cut), ByteSpan(s).subspan(cut)}, ours);
    EXPECT_EQ(ours, openssl_prf(secret, label, s, out_len)) << "round " << round;
  }
}

TEST(TlsPrf, StreamingAndFourWaySplitGiveOneContinuousOutput) {
  Bytes secret(48, 0x5a), seed(64, 0x11);
  Bytes whole(100);
  prf(secret, kLabelKeyExpansion, {seed}, whole);
  Bytes a(16), b(31), c(1), d(52);
  prf_into_four(secret, kLabelKeyExpansion, {seed}, a, b, c, d);
  Bytes joined;
  for (auto* p : {&a, &b, &c, &d}) joined.insert(joined.end(), p->begin(), p->end());
  EXPECT_EQ(joined, whole);
}

MasterSecret schedule_master() {
  Bytes pre(32, 3), hash(32, 4), cr(32, 5), sr(32, 6);
  return extended_master_secret(pre, hash, cr, sr);
}

TEST(KeySchedule, ExtendedMasterSecretAndKeyBlockFollowThePrf) {
  Bytes pre(32, 3), hash(32, 4), cr(32, 5), sr(32, 6);
  MasterSecret m = extended_master_secret(pre, hash, cr, sr);
  EXPECT_TRUE(m.ready);
  Bytes expect = openssl_prf(pre, "extended master secret", hash, 48);
  EXPECT_EQ(Bytes(m.secret.span().begin(), m.secret.span().end()), expect);
  Bytes kb_seed = sr;
  kb_seed.insert(kb_seed.end(), cr.begin(), cr.end());
  Bytes kb = openssl_prf(m.secret.span(), "key expansion", kb_seed, 40);
  KeyBlock k = key_block(m);
  Bytes got;
  for (ByteSpan s : {k.client_write_key.span(), k.server_write_key.span(), k.client_write_iv.span(),
                     k.server_write_iv.span()})
    got.insert(got.end(), s.begin(), s.end());
  EXPECT_EQ(got, kb);
  auto fin = finished_verify_data(m, true, hash);
  EXPECT_EQ(Bytes(fin.begin(), fin.end()), openssl_prf(m.secret.span(), "server finished", hash, 12));
  EXPECT_NE(fin, finished_verify_data(m, false, hash));
}

TEST(KeySchedule, ExportLengthsFollowTheProfile) {
  MasterSecret m = schedule_master();
  struct Case {
    uint16_t profile;
    size_t key, salt;
  } cases[] = {{1, 16, 14}, {2, 16, 14}, {7, 16, 12}, {8, 32, 12}};
  for (auto c : cases) {
    auto km = export_dtls_srtp_keying_material(m, c.profile);
    ASSERT_TRUE(km);
    EXPECT_EQ(km->profile, c.profile);
    EXPECT_EQ(km->client_write_key.size(), c.key);
    EXPECT_EQ(km->server_write_key.size(), c.key);
    EXPECT_EQ(km->client_write_salt.size(), c.salt);
    EXPECT_EQ(km->server_write_salt.size(), c.salt);
    Bytes seed(m.client_random.begin(), m.client_random.end());
    seed.insert(seed.end(), m.server_random.begin(), m.server_random.end());
    Bytes expect = openssl_prf(m.secret.span(), "EXTRACTOR-dtls_srtp", seed, 2 * c.key + 2 * c.salt);
    Bytes got;
    for (auto* s : {&km->client_write_key, &km->server_write_key, &km->client_write_salt, &km->server_write_salt})
      got.insert(got.end(), s->span().begin(), s->span().end());
    EXPECT_EQ(got, expect);
  }
  EXPECT_EQ(export_dtls_srtp_keying_material(m, 3).error(), DtlsError::Malformed);
  EXPECT_EQ(export_dtls_srtp_keying_material(MasterSecret{}, 7).error(), DtlsError::NotReady);
}

TEST(KeySchedule, EcdhRefusesAnythingButAnUncompressedCurvePoint) {
  std::array<uint8_t, 32> a{}, b{};
  a[31] = 5;
  b[31] = 9;
  auto ka = crypto::P256PrivateKey::from_scalar(a);
  auto kb = crypto::P256PrivateKey::from_scalar(b);
  ASSERT_TRUE(ka && kb);
  auto pa = ka->public_key().uncompressed();
  auto pb = kb->public_key().uncompressed();
  auto s1 = ecdh_shared_secret(*ka, pb);
  auto s2 = ecdh_shared_secret(*kb, pa);
  ASSERT_TRUE(s1 && s2);
  EXPECT_TRUE(std::equal(s1->span().begin(), s1->span().end(), s2->span().begin()));
  auto bad = pb;
  bad[0] = 2;
  EXPECT_EQ(ecdh_shared_secret(*ka, bad).error(), DtlsError::BadPoint);
  auto off = pb;
  off[64] ^= 1;
  EXPECT_EQ(ecdh_shared_secret(*ka, off).error(), DtlsError::BadPoint);
  EXPECT_EQ(ecdh_shared_secret(*ka, ka->public_key().compressed()).error(), DtlsError::BadPoint);
}

}  // namespace
}  // namespace tovrek::dtls
