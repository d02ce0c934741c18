#include <gtest/gtest.h>

#include <string>

#include "cert_builder.hpp"
#include "testing/openssl.hpp"
#include "tovrek-base/base64.hpp"
#include "tovrek-base/hex.hpp"
#include "tovrek-identity/base64url.hpp"
#include "tovrek-identity/json/writer.hpp"
#include "tovrek-identity/passport/identity_header.hpp"
#include "tovrek-identity/passport/objects.hpp"
#include "tovrek-identity/passport/signing.hpp"

namespace tovrek::identity {
namespace {

using testing::DerWriter;

constexpr const char* kUrl = "https://cert.example.org/passport.pem";
const Bytes kOrder = *hex_decode("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");

std::string load_error(ByteSpan key, std::string_view url = kUrl) {
  auto r = load_signing_key(key, url);
  return r ? "ok" : to_string(r.error());
}
std::string load_error(std::string_view pem) { return load_error(as_bytes(pem)); }

Claims call_claims() {
  Claims c;
  c.orig = "12155551212";
  c.dest.tn = {"12125551213"};
  c.iat = 1443208345;
  return c;
}

TEST(SigningKey, BareScalars) {
  Bytes scalar = kOrder;
  scalar.back() -= 1;  // n - 1
  EXPECT_EQ(load_error(scalar), "ok");
  EXPECT_EQ(load_error(kOrder), "not a P-256 private key");
  EXPECT_EQ(load_error(Bytes(32, 0)), "not a P-256 private key");
  Bytes starts_like_der(32, 0x11);
  starts_like_der[0] = 0x30;
  EXPECT_EQ(load_error(starts_like_der), "ok");
  EXPECT_EQ(load_error(Bytes(31, 0x11)), "not a P-256 private key");
  EXPECT_EQ(load_error(Bytes(33, 0x11)), "not a P-256 private key");
  EXPECT_EQ(load_error(starts_like_der, "passport.pem"), "the certificate URI is not an absolute URI");
  // The key is checked before the URL.
  EXPECT_EQ(load_error(Bytes(32, 0), "passport.pem"), "not a P-256 private key");
  auto key = load_signing_key(starts_like_der, kUrl);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->certificate_url(), kUrl);
  EXPECT_EQ(to_string(*key), "REDACTED");
  EXPECT_EQ(fmt::format("{}", *key), "REDACTED");
}

// Keys made by the openssl command line, in every form it writes them.
TEST(SigningKey, LoadsOpensslKeysAndRefusesP384) {
  TOVREK_REQUIRE_OPENSSL();
  tovrek::testing::OpensslCli cli;
  ASSERT_TRUE(cli.run("ecparam -name prime256v1 -genkey -out sec1.pem")) << cli.errors();
  ASSERT_TRUE(cli.run("ec -in sec1.pem -outform DER -out sec1.der")) << cli.errors();
  ASSERT_TRUE(cli.run("ec -in sec1.pem -no_public -outform DER -out bare.der")) << cli.errors();
  ASSERT_TRUE(cli.run("pkcs8 -topk8 -nocrypt -in sec1.pem -out p8.pem")) << cli.errors();
  ASSERT_TRUE(cli.run("pkcs8 -topk8 -nocrypt -in sec1.pem -outform DER -out p8.der")) << cli.errors();
  ASSERT_TRUE(cli.run("ec -in sec1.pem -pubout -outform DER -out pub.der")) << cli.errors();
  ASSERT_TRUE(cli.run("ecparam -name secp384r1 -genkey -out p384.pem")) << cli.errors();
  ASSERT_TRUE(cli.run("ec -in p384.pem -outform DER -out p384.der")) << cli.errors();
  ASSERT_TRUE(cli.run("pkcs8 -topk8 -nocrypt -in p384.pem -out p384p8.pem")) << cli.errors();
  ASSERT_TRUE(cli.run("pkcs8 -topk8 -nocrypt -in p384.pem -outform DER -out p384p8.der")) << cli.errors();

  // ecparam writes an "EC PARAMETERS" block before the key: it is skipped.
  ASSERT_NE(cli.read_text("sec1.pem").find("BEGIN EC PARAMETERS"), std::string::npos);
  const Bytes pub = cli.read("pub.der");
  ASSERT_GE(pub.size(), 65u);
  const Bytes expected(pub.end() - 65, pub.end());
  for (const char* file : {"sec1.pem", "sec1.der", "bare.der", "p8.pem", "p8.der"}) {
    auto key = load_signing_key(cli.read(file), kUrl);
    ASSERT_TRUE(key) << file << ": " << to_string(key.error());
    const auto point = key->public_key().uncompressed();
    EXPECT_EQ(Bytes(point.begin(), point.end()), expected) << file;
  }
  for (const char* file : {"p384.pem", "p384.der", "p384p8.pem", "p384p8.der"})
    EXPECT_EQ(load_error(cli.read(file)), "not a P-256 private key") << file;
  // CRLF line ends and surrounding white space are accepted.
  std::string crlf;
  for (char c : cli.read_text("p8.pem")) {
    if (c == '\n') crlf += "  \r";
    crlf += c;
  }
  EXPECT_EQ(load_error(crlf), "ok");
}

// A PASSporT signed here verifies with openssl's own ECDSA over its signing input.
TEST(Signing, OpensslVerifiesThePassport) {
  TOVREK_REQUIRE_OPENSSL();
  tovrek::testing::OpensslCli cli;
  ASSERT_TRUE(cli.run("ecparam -name prime256v1 -genkey -noout -out key.pem")) << cli.errors();
  ASSERT_TRUE(cli.run("ec -in key.pem -pubout -out pub.pem")) << cli.errors();
  auto key = load_signing_key(cli.read("key.pem"), kUrl);
  ASSERT_TRUE(key) << to_string(key.error());
  Claims c = call_claims();
  c.attestation = Attestation::A;
  c.origid = *parse_origid("123e4567-e89b-12d3-a456-426655440000");
  auto passport = sign_passport(*key, c);
  ASSERT_TRUE(passport);
  EXPECT_EQ(passport->signature.size(), 86u);
  auto raw = base64url_decode(passport->signature);
  ASSERT_TRUE(raw);
  auto signature = crypto::EcdsaSignature::from_raw(*raw);
  ASSERT_TRUE(signature);
  cli.write("input.txt", passport->signing_input());
  cli.write("sig.der", signature->der());
  EXPECT_TRUE(cli.run("dgst -sha256 -verify pub.pem -signature sig.der input.txt")) << cli.output() << cli.errors();
  EXPECT_NE(cli.output().find("Verified OK"), std::string::npos);
  // A changed input does not verify.
  cli.write("input.txt", passport->signing_input() + "x");
  EXPECT_FALSE(cli.run("dgst -sha256 -verify pub.pem -signature sig.der input.txt"));
}

TEST(Signing, SignedObjectsAndTheFieldValue) {
  const SigningKey key = testing::test_key("signer");
  Claims c = call_claims();
  auto plain = sign_passport(key, c);
  ASSERT_TRUE(plain);
  EXPECT_EQ(as_text(*base64url_decode(plain->header)), to_json(build_header(key.certificate_url(), false)));
  EXPECT_EQ(as_text(*base64url_decode(plain->claims)),
            R"({"dest":{"tn":["12125551213"]},"iat":1443208345,"orig":{"tn":"12155551212"}})");
  EXPECT_TRUE(key.public_key().verify_message(as_bytes(plain->signing_input()),
                                             *crypto::EcdsaSignature::from_raw(*base64url_decode(plain->signature))));
  auto value = sign(key, c);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, plain->signing_input() + "." + plain->signature + ";info=<" + key.certificate_url() + ">;alg=ES256");
  // Deterministic: the same claims give the same value.
  EXPECT_EQ(sign(key, c), value);
  // The value reads back as written.
  auto parsed = parse_identity_header(*value);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->info, key.certificate_url());
  EXPECT_FALSE(parsed->ppt);

  c.attestation = Attestation::C;
  c.origid = *parse_origid("123e4567-e89b-12d3-a456-426655440000");
  auto shaken = sign(key, c);
  ASSERT_TRUE(shaken);
  EXPECT_TRUE(shaken->ends_with(";alg=ES256;ppt=shaken"));
  auto shaken_parts = parse_identity_header(*shaken);
  ASSERT_TRUE(shaken_parts);
  EXPECT_EQ(as_text(*base64url_decode(shaken_parts->header)), to_json(build_header(key.certificate_url(), true)));
  auto claims = read_claims(*base64url_decode(shaken_parts->claims), true);
  ASSERT_TRUE(claims);
  EXPECT_EQ(*claims, c);
}

TEST(Signing, Refusals) {
  const SigningKey key = testing::test_key("signer");
  Claims none = call_claims();
  none.dest = {};
  EXPECT_EQ(to_string(sign(key, none).error()), "no destination");
  EXPECT_EQ(to_string(sign_passport(key, none).error()), "no destination");
  Claims uri_only = call_claims();
  uri_only.dest = PassportDest::from_uri("sip:bob@example.org");
  EXPECT_TRUE(sign(key, uri_only));

  // A URL that brings the value to exactly 8192 bytes is accepted; one more is too long.
  auto length_with = [&](size_t url_length) {
    const std::string url = "https://e/" + std::string(url_length - 10, 'a');
    auto k = SigningKey::create(crypto::sha256(as_bytes("long")), url);
    return sign(*k, call_claims());
  };
  const size_t base = length_with(20)->size();
  // The URL appears twice: in the header's x5u (in base64url, 4/3 as long) and in info.
  size_t n = 20 + (8192 - base) * 3 / 7;
  while (length_with(n) && length_with(n)->size() < 8192) ++n;
  while (!length_with(n)) --n;
  auto at_limit = length_with(n);
  ASSERT_TRUE(at_limit);
  EXPECT_LE(at_limit->size(), 8192u);
  auto over = length_with(n + 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(to_string(over.error()), "the Identity header field would be too long");
  EXPECT_EQ(to_string(SigningError::SigningFailed), "signing failed");
}

// Private keys built field by field, for the shapes openssl does not write.
class KeyShapes : public ::testing::Test {
 protected:
  static Bytes derived_scalar() {
    const auto digest = crypto::sha256(as_bytes("shape"));
    return Bytes(digest.begin(), digest.end());
  }
  Bytes scalar_ = derived_scalar();
  Bytes sec1(std::optional<Bytes> params, bool with_public, int64_t version = 1) const {
    return DerWriter()
        .sequence([&](DerWriter& k) {
          k.integer(version).octet_string(scalar_);
          if (params) k.constructed(der::Tag::context(0, true), [&](DerWriter& p) { p.raw(*params); });
          if (with_public)
            k.constructed(der::Tag::context(1, true), [](DerWriter& p) { p.bit_string(Bytes(65, 4)); });
        })
        .take();
  }
  Bytes pkcs8(const der::ObjectIdentifier& curve, const Bytes& inner, int64_t version = 0) const {
    return DerWriter()
        .sequence([&](DerWriter& k) {
          k.integer(version);
          k.sequence([&](DerWriter& a) { a.oid(der::oids::ec_public_key()).oid(curve); });
          k.octet_string(inner);
        })
        .take();
  }
  static Bytes oid(const char* text) { return DerWriter().oid(*der::ObjectIdentifier::from_text(text)).take(); }
};

TEST_F(KeyShapes, Sec1) {
  const Bytes p256 = oid("1.2.840.10045.3.1.7");
  EXPECT_EQ(load_error(sec1(p256, true)), "ok");
  EXPECT_EQ(load_error(sec1(std::nullopt, false)), "ok");
  EXPECT_EQ(load_error(sec1(std::nullopt, true)), "ok");
  EXPECT_EQ(load_error(sec1(oid("1.3.132.0.34"), true)), "not a P-256 private key");
  Bytes two = p256;
  two.insert(two.end(), p256.begin(), p256.end());
  EXPECT_EQ(load_error(sec1(two, false)), "not a P-256 private key");
  EXPECT_EQ(load_error(sec1(p256, false, 2)), "not a P-256 private key");
  Bytes trailing = sec1(p256, false);
  trailing.push_back(0);
  EXPECT_EQ(load_error(trailing), "not a P-256 private key");
  Bytes short_key = DerWriter().sequence([](DerWriter& k) { k.integer(1).octet_string(Bytes(31, 1)); }).take();
  EXPECT_EQ(load_error(short_key), "not a P-256 private key");
  // A long-form length below 128 is not DER.
  Bytes key = sec1(std::nullopt, false);
  Bytes long_form{0x30, 0x81, key[1]};
  long_form.insert(long_form.end(), key.begin() + 2, key.end());
  EXPECT_EQ(load_error(long_form), "not a P-256 private key");
}

TEST_F(KeyShapes, Pkcs8) {
  const Bytes inner = sec1(std::nullopt, false);
  EXPECT_EQ(load_error(pkcs8(der::oids::prime256v1(), inner)), "ok");
  EXPECT_EQ(load_error(pkcs8(der::oids::prime256v1(), inner, 1)), "ok");
  EXPECT_EQ(load_error(pkcs8(*der::ObjectIdentifier::from_text("1.3.132.0.34"), inner)), "not a P-256 private key");
  EXPECT_EQ(load_error(pkcs8(der::oids::prime256v1(), sec1(std::nullopt, false, 0))), "not a P-256 private key");
  Bytes inner_trailing = inner;
  inner_trailing.push_back(0);
  EXPECT_EQ(load_error(pkcs8(der::oids::prime256v1(), inner_trailing)), "not a P-256 private key");
  EXPECT_EQ(load_error(pkcs8(der::oids::prime256v1(), inner, 2)), "not a P-256 private key");
}

TEST_F(KeyShapes, PemBlocks) {
  const std::string body = tovrek::base64_encode(sec1(std::nullopt, false));
  auto block = [](const std::string& begin, const std::string& end, const std::string& text) {
    return "-----BEGIN " + begin + "-----\n" + text + "\n-----END " + end + "-----\n";
  };
  const std::string key = block("EC PRIVATE KEY", "EC PRIVATE KEY", body);
  EXPECT_EQ(load_error(key), "ok");
  EXPECT_EQ(load_error(block("CERTIFICATE", "CERTIFICATE", "AAAA") + key), "ok");
  EXPECT_EQ(load_error("some text first\n" + key), "ok");
  EXPECT_EQ(load_error(block("EC PRIVATE KEY", "PRIVATE KEY", body)), "not a P-256 private key");
  EXPECT_EQ(load_error(block("CERTIFICATE", "EC PRIVATE KEY", "AAAA") + key), "not a P-256 private key");
  EXPECT_EQ(load_error("-----BEGIN EC PRIVATE KEY-----\n" + body + "\n"), "not a P-256 private key");
  EXPECT_EQ(load_error(block("EC PRIVATE KEY", "EC PRIVATE KEY", body + "=")), "not a P-256 private key");
  EXPECT_EQ(load_error(block("EC PRIVATE KEY", "EC PRIVATE KEY", body.substr(1))), "not a P-256 private key");
  EXPECT_EQ(load_error(block("RSA PRIVATE KEY", "RSA PRIVATE KEY", body)), "not a P-256 private key");
  // Bytes that are neither 32 octets, DER nor UTF-8 text.
  EXPECT_EQ(load_error(Bytes{0xFF, 0xFE, 0x00}), "not a P-256 private key");
  EXPECT_EQ(load_error(Bytes{}), "not a P-256 private key");
  // The body may be split over lines and indented.
  std::string split = "-----BEGIN PRIVATE KEY-----\n";
  const std::string p8 = tovrek::base64_encode(pkcs8(der::oids::prime256v1(), sec1(std::nullopt, false)));
  for (size_t i = 0; i < p8.size(); i += 10) split += "  " + p8.substr(i, 10) + "\t\n";
  split += "-----END PRIVATE KEY-----";
  EXPECT_EQ(load_error(split), "ok");
}

}  // namespace
}  // namespace tovrek::identity
