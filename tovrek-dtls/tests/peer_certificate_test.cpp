#include "tovrek-dtls/peer_certificate.hpp"

#include <gtest/gtest.h>

#include "testing/openssl.hpp"
#include "test_certificate.hpp"
#include "tovrek-dtls/der_writer.hpp"
#include "tovrek-base/hex.hpp"

namespace tovrek::dtls {
namespace {

using tovrek::testing::OpensslCli;

// A certificate around hand-made tbsCertificate content (signature bytes are
// not checked by the reader, so any BIT STRING will do).
Bytes wrap_certificate(ByteSpan tbs_content) {
  Bytes tbs, content, out;
  DerWriter(tbs).write_tlv(0x30, tbs_content);
  content = tbs;
  DerWriter c(content);
  (void)c.write_signature_algorithm();
  (void)c.write_bit_string(Bytes{0x30, 0x00});
  (void)DerWriter(out).write_tlv(0x30, content);
  return out;
}

Bytes spki(ByteSpan alg_content, ByteSpan key) {
  Bytes alg, content, out;
  DerWriter a(alg);
  (void)a.write_tlv(0x30, alg_content);
  content = alg;
  (void)DerWriter(content).write_bit_string(key);
  (void)DerWriter(out).write_tlv(0x30, content);
  return out;
}

Bytes ec_alg(ByteSpan curve_oid) {
  static constexpr uint8_t kEcPublicKey[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
  Bytes out;
  DerWriter w(out);
  (void)w.write_tlv(0x06, kEcPublicKey);
  (void)w.write_tlv(0x06, curve_oid);
  return out;
}

constexpr uint8_t kPrime256v1[] = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

// version (nullopt: no [0] element), serial, five SEQUENCEs, optional extras.
Bytes tbs_content(std::optional<uint8_t> version, ByteSpan spki_der, ByteSpan extra = {}) {
  Bytes out;
  DerWriter w(out);
  if (version) {
    uint8_t v[] = {0x02, 0x01, *version};
    (void)w.write_tlv(0xA0, v);
  }
  (void)w.write_integer(Bytes{1});
  (void)w.write_signature_algorithm();
  (void)w.write_common_name("x");
  Bytes validity;
  DerWriter vw(validity);
  (void)vw.write_time(0);
  (void)vw.write_time(1);
  (void)w.write_tlv(0x30, validity);
  (void)w.write_common_name("x");
  out.insert(out.end(), spki_der.begin(), spki_der.end());
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

std::vector<Fingerprint> sha256_of(ByteSpan der) { return {certificate_fingerprint_sha256(der)}; }

TEST(DerReader, LengthRules) {
  struct Case {
    std::string hex;
    std::optional<DtlsError> error;
  } cases[] = {
      {"0400", std::nullopt},       {"04", DtlsError::Truncated},     {"", DtlsError::Truncated},
      {"1f0100", DtlsError::Malformed}, {"0480", DtlsError::Malformed}, {"048105" "0102030405", DtlsError::Malformed},
      {"04850000000001", DtlsError::TooLong}, {"0482000100", DtlsError::Malformed},
      {"048180", DtlsError::Truncated}, {"040301", DtlsError::Truncated},
  };
  for (const auto& c : cases) {
    Bytes b = *hex_decode(c.hex);
    DerReader r{b};
    auto e = read_der_tlv(r);
    if (c.error) {
      ASSERT_FALSE(e) << c.hex;
      EXPECT_EQ(e.error(), *c.error) << c.hex;
    } else {
      EXPECT_TRUE(e) << c.hex;
    }
  }
  Bytes two = *hex_decode("02010105020000");
  DerReader r{two};
  EXPECT_EQ(read_der_expect(r, 0x05).error(), DtlsError::Malformed);
  DerReader r2{two};
  EXPECT_FALSE(*read_der_optional(r2, 0x05));
  EXPECT_EQ(r2.rest.size(), two.size());
  EXPECT_TRUE(read_der_expect(r2, 0x02));
  EXPECT_TRUE(*read_der_optional(r2, 0x05));
}

TEST(PeerCertificate, OwnDerWriterCertificateGivesItsKey) {
  auto key = testing::test_key(7);
  Bytes cert = testing::test_certificate(key);
  auto k = check_peer_certificate(sha256_of(cert), {cert, Bytes{1, 2, 3}});  // the chain tail is ignored
  ASSERT_TRUE(k);
  ASSERT_EQ(k->index(), 0u);
  EXPECT_EQ(std::get<0>(*k), key.public_key());
  // An extra byte after the certificate: fingerprint computed over it matches, the walk refuses.
  Bytes longer = cert;
  longer.push_back(0);
  EXPECT_EQ(parse_peer_certificate(longer).error(), DtlsError::TrailingData);
  EXPECT_EQ(check_peer_certificate(sha256_of(longer), {longer}).error(), FailureKind::UnsupportedCertificate);
}

TEST(PeerCertificate, FingerprintRules) {
  auto key = testing::test_key(8);
  Bytes cert = testing::test_certificate(key);
  Fingerprint sha1{certificate_fingerprint(HashFunction::Sha1, cert), HashFunction::Sha1};
  Fingerprint wrong256{Bytes(32, 0), HashFunction::Sha256};
  EXPECT_EQ(check_peer_certificate({sha1, wrong256}, {cert}).error(), FailureKind::BadCertificate);
  EXPECT_TRUE(check_peer_certificate({sha1}, {cert}));
  EXPECT_TRUE(check_peer_certificate({wrong256, certificate_fingerprint_sha256(cert)}, {cert}));
  EXPECT_EQ(check_peer_certificate({}, {cert}).error(), FailureKind::BadCertificate);
  EXPECT_EQ(check_peer_certificate({sha1}, {}).error(), FailureKind::CertificateMissing);
  Fingerprint sha512{certificate_fingerprint(HashFunction::Sha512, cert), HashFunction::Sha512};
  EXPECT_TRUE(check_peer_certificate({wrong256, sha512}, {cert}));
}

TEST(PeerCertificate, StructureRules) {
  auto key = testing::test_key(9);
  auto point = key.public_key().uncompressed();
  Bytes good_spki = spki(ec_alg(kPrime256v1), point);
  Bytes ext;
  (void)DerWriter(ext).write_tlv(0xA3, Bytes{0x30, 0x00});
  Bytes uid;
  (void)DerWriter(uid).write_tlv(0x81, Bytes{0x00, 0x01});
  struct Case {
    const char* what;
    Bytes cert;
    std::optional<DtlsError> error;
  } cases[] = {
      {"v3 with extensions", wrap_certificate(tbs_content(2, good_spki, ext)), std::nullopt},
      {"v1 without [0]", wrap_certificate(tbs_content(std::nullopt, good_spki)), std::nullopt},
      {"v1 with extensions", wrap_certificate(tbs_content(std::nullopt, good_spki, ext)), DtlsError::Malformed},
      {"v2 with extensions", wrap_certificate(tbs_content(1, good_spki, ext)), DtlsError::Malformed},
      {"v2 with unique id", wrap_certificate(tbs_content(1, good_spki, uid)), std::nullopt},
      {"v1 with unique id", wrap_certificate(tbs_content(0, good_spki, uid)), DtlsError::Malformed},
      {"version 3", wrap_certificate(tbs_content(3, good_spki)), DtlsError::Malformed},
      {"trailing in tbs", wrap_certificate(tbs_content(2, good_spki, Bytes{0x05, 0x00})), DtlsError::TrailingData},
  };
  for (const auto& c : cases) {
    auto r = parse_peer_certificate(c.cert);
    if (c.error) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.error) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what << " " << to_string(r.error());
      EXPECT_TRUE(parse_ec_public_key(*r)) << c.what;
    }
  }
  // Compressed point, another curve.
  auto compressed = key.public_key().compressed();
  Bytes c1 = wrap_certificate(tbs_content(2, spki(ec_alg(kPrime256v1), compressed)));
  EXPECT_EQ(parse_ec_public_key(*parse_peer_certificate(c1)).error(), DtlsError::BadPoint);
  EXPECT_EQ(check_peer_certificate(sha256_of(c1), {c1}).error(), FailureKind::UnsupportedCertificate);
  constexpr uint8_t kSecp384r1[] = {0x2B, 0x81, 0x04, 0x00, 0x22};
  Bytes c2 = wrap_certificate(tbs_content(2, spki(ec_alg(kSecp384r1), point)));
  EXPECT_EQ(check_peer_certificate(sha256_of(c2), {c2}).error(), FailureKind::UnsupportedCertificate);
}

TEST(PeerCertificate, OpensslCertificatesAndSignatures) {
  tovrek::testing::OpensslCli cli;
  TOVREK_REQUIRE_OPENSSL();
  Bytes data(200, 0x61);
  cli.write("data", data);

  Bytes ec = cli.make_certificate("ec", "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1");
  auto ek = check_peer_certificate(sha256_of(ec), {ec});
  ASSERT_TRUE(ek);
  EXPECT_EQ(ek->index(), 0u);
  ASSERT_TRUE(cli.run("dgst -sha256 -sign ec.key -out ec.sig data")) << cli.errors();
  Bytes ec_sig = cli.read("ec.sig");
  EXPECT_TRUE(verify_handshake_signature(*ek, 4, 3, data, ec_sig));
  EXPECT_EQ(verify_handshake_signature(*ek, 4, 1, data, ec_sig).error(), DtlsError::Malformed);
  EXPECT_EQ(verify_handshake_signature(*ek, 2, 3, data, ec_sig).error(), DtlsError::Malformed);
  Bytes other = data;
  other[0] ^= 1;
  EXPECT_EQ(verify_handshake_signature(*ek, 4, 3, other, ec_sig).error(), DtlsError::SignatureInvalid);

  Bytes rsa = cli.make_certificate("rsa", "-newkey rsa:2048");
  auto rk = check_peer_certificate(sha256_of(rsa), {rsa});
  ASSERT_TRUE(rk);
  EXPECT_EQ(rk->index(), 1u);
  ASSERT_TRUE(cli.run("dgst -sha256 -sign rsa.key -out rsa.sig data")) << cli.errors();
  Bytes rsa_sig = cli.read("rsa.sig");
  EXPECT_TRUE(verify_handshake_signature(*rk, 4, 1, data, rsa_sig));
  EXPECT_EQ(verify_handshake_signature(*rk, 4, 3, data, rsa_sig).error(), DtlsError::Malformed);
  EXPECT_EQ(verify_handshake_signature(*rk, 4, 1, data, ByteSpan(rsa_sig).first(255)).error(),
            DtlsError::SignatureInvalid);
  EXPECT_EQ(verify_handshake_signature(*rk, 4, 1, other, rsa_sig).error(), DtlsError::SignatureInvalid);

  Bytes small = cli.make_certificate("small", "-newkey rsa:1024");
  EXPECT_EQ(parse_rsa_public_key(*parse_peer_certificate(small)).error(), DtlsError::UnsupportedKey);
  EXPECT_EQ(check_peer_certificate(sha256_of(small), {small}).error(), FailureKind::UnsupportedCertificate);

  Bytes p384 = cli.make_certificate("p384", "-newkey ec -pkeyopt ec_paramgen_curve:secp384r1");
  EXPECT_EQ(check_peer_certificate(sha256_of(p384), {p384}).error(), FailureKind::UnsupportedCertificate);

  // An expired certificate is fine when its fingerprint matches.
  if (cli.run("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=old "
              "-not_before 20000101000000Z -not_after 20010101000000Z -outform DER -out old.der -keyout old.key")) {
    Bytes old = cli.read("old.der");
    EXPECT_TRUE(check_peer_certificate(sha256_of(old), {old}));
  }
}

TEST(PeerCertificate, RsaParametersMustBeNull) {
  constexpr uint8_t kRsa[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
  Bytes n(256, 0xC3), key_seq_content, key_seq, alg_absent, alg_null;
  DerWriter kw(key_seq_content);
  (void)kw.write_integer(n);
  (void)kw.write_integer(Bytes{1, 0, 1});
  (void)DerWriter(key_seq).write_tlv(0x30, key_seq_content);
  (void)DerWriter(alg_absent).write_tlv(0x06, kRsa);
  alg_null = alg_absent;
  alg_null.insert(alg_null.end(), {0x05, 0x00});
  Bytes with_null = wrap_certificate(tbs_content(2, spki(alg_null, key_seq)));
  Bytes without = wrap_certificate(tbs_content(2, spki(alg_absent, key_seq)));
  EXPECT_TRUE(parse_rsa_public_key(*parse_peer_certificate(with_null)));
  EXPECT_EQ(parse_rsa_public_key(*parse_peer_certificate(without)).error(), DtlsError::Malformed);
  EXPECT_EQ(check_peer_certificate(sha256_of(without), {without}).error(), FailureKind::UnsupportedCertificate);
}

TEST(PeerCertificate, ServerKeyExchangeSignedParams) {
  ServerKeyExchange m{3, 23, Bytes(65, 4), 4, 3, {}};
  Bytes cr(32, 1), sr(32, 2);
  auto p = server_key_exchange_signed_params(m, cr, sr);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 64u + 4 + 65);
  EXPECT_EQ(hex_lower(ByteSpan(*p).subspan(64, 5)), "0300174104");
  m.point.clear();
  EXPECT_EQ(server_key_exchange_signed_params(m, cr, sr).error(), DtlsError::BadLength);
}

}  // namespace
}  // namespace tovrek::dtls
