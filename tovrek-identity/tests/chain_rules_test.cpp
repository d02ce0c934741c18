// Certificate lists, anchors, coverage and the chain rules that need
// certificates bent in ways the openssl command line does not write.
#include <gtest/gtest.h>

#include <string>

#include "cert_builder.hpp"
#include "tovrek-base/base64.hpp"
#include "tovrek-identity/chain/trust_anchor.hpp"
#include "tovrek-identity/chain/validate_chain.hpp"
#include "tovrek-identity/passport/signing.hpp"
#include "tovrek-identity/verify/verify_identity.hpp"
#include "tovrek-identity/x509/read_certificates.hpp"

namespace tovrek::identity {
namespace {

using testing::CertSpec;
using testing::DerWriter;

constexpr uint64_t kNow = 1'780'000'000;  // inside the builder's validity

// The smallest SEQUENCE TLV with content of n octets.
Bytes tlv(size_t n) {
  Bytes out{0x30};
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.resize(out.size() + n, 0x5A);
  return out;
}

std::string pem_block(const std::string& label, ByteSpan der) {
  std::string body = base64_encode(der, Base64Alphabet::Standard, true);
  std::string out = "-----BEGIN " + label + "-----\n";
  for (size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
  return out + "-----END " + label + "-----\n";
}

std::string outcome(const Result<std::vector<Bytes>, InfoReason>& r) {
  return r ? std::to_string(r->size()) : to_string(r.error());
}
std::string read(std::string_view text, size_t max_len = kNoLimit, size_t max_count = kNoLimit) {
  return outcome(read_certificates(as_bytes(text), max_len, max_count));
}
std::string read(const Bytes& bytes, size_t max_len = kNoLimit, size_t max_count = kNoLimit) {
  return outcome(read_certificates(bytes, max_len, max_count));
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ReadCertificates, DerLists) {
  const Bytes a = tlv(3), b = tlv(200), c = tlv(1000);
  auto list = read_certificates(cat({a, b, c}));
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<Bytes>{a, b, c}));
  // Leading white space is skipped; anything after the last certificate is not.
  EXPECT_EQ(read(cat({Bytes{' ', '\r', '\n', '\t', '\f'}, a})), "1");
  EXPECT_EQ(read(cat({a, Bytes{'\n'}})), "unreadable certificate");
  EXPECT_EQ(read(cat({a, Bytes{0x31, 0x00}})), "unreadable certificate");
  EXPECT_EQ(read(Bytes{0x30, 0x05, 0x00}), "unreadable certificate");        // runs past the end
  EXPECT_EQ(read(Bytes{0x30, 0x81, 0x05, 1, 2, 3, 4, 5}), "unreadable certificate");  // not minimal
  EXPECT_EQ(read(Bytes{0x30, 0x83, 0, 0, 1, 0}), "unreadable certificate");
  // Count and size limits.
  EXPECT_EQ(read(cat({a, a, a}), kNoLimit, 3), "3");
  EXPECT_EQ(read(cat({a, a, a, a}), kNoLimit, 3), "too many certificates");
  EXPECT_EQ(read(cat({a, a}), 10, kNoLimit), "2");
  EXPECT_EQ(read(cat({a, a, Bytes{0}}), 10, kNoLimit), "too large");
}

TEST(ReadCertificates, PemTexts) {
  const Bytes a = tlv(40), b = tlv(300);
  const std::string both = pem_block("CERTIFICATE", a) + pem_block("CERTIFICATE", b);
  auto list = read_certificates(as_bytes(both));
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<Bytes>{a, b}));
  // Text around blocks, CRLF ends, blank lines and indentation are fine.
  std::string crlf = "a leading comment\n";
  for (char ch : both) crlf += ch == '\n' ? std::string("\r\n  ") : std::string(1, ch);
  EXPECT_EQ(read(crlf + "\n\n\n"), "2");
  // Other blocks are read by the same rules and skipped.
  EXPECT_EQ(read(pem_block("PRIVATE KEY", a) + pem_block("CERTIFICATE", b)), "1");
  EXPECT_EQ(read(pem_block("PRIVATE KEY", a)), "no certificate");
  EXPECT_EQ(read(std::string_view{}), "no certificate");
  EXPECT_EQ(read("   \n"), "no certificate");
  EXPECT_EQ(read("-----BEGIN X-----\nnot base64 at all\n-----END X-----\n" + pem_block("CERTIFICATE", a)), "1");

  const std::string body = base64_encode(a, Base64Alphabet::Standard, true);
  EXPECT_EQ(read("-----BEGIN CERTIFICATE-----\n" + body + "\n"), "unreadable certificate");  // never closed
  EXPECT_EQ(read("-----BEGIN CERTIFICATE-----\n" + body + "\n-----END CERTIFICATE----\n"), "unreadable certificate");
  EXPECT_EQ(read("-----BEGIN CERTIFICATE-----\n" + body + "\n-----END PRIVATE KEY-----\n"), "unreadable certificate");
  EXPECT_EQ(read("-----BEGIN CERTIFICATE-----\n" + body.substr(1) + "\n-----END CERTIFICATE-----\n"),
            "unreadable certificate");
  EXPECT_EQ(read("-----BEGIN CERTIFICATE-----\n" + body.substr(0, 4) + "*" + body.substr(5) +
                 "\n-----END CERTIFICATE-----\n"),
            "unreadable certificate");
  // Not UTF-8 and not DER.
  EXPECT_EQ(read(Bytes{0xFF, 0xFE, '-'}), "unreadable certificate");

  // Limits: the count when a certificate block closes, the body at 32768 characters.
  EXPECT_EQ(read(both, kNoLimit, 1), "too many certificates");
  EXPECT_EQ(read(both, both.size(), 2), "2");
  EXPECT_EQ(read(both, both.size() - 1, 2), "too large");
  const std::string at_limit(kPemBodyMaxLength, 'A');
  EXPECT_EQ(read("-----BEGIN X-----\n" + at_limit + "\n-----END X-----\n" + pem_block("CERTIFICATE", a)), "1");
  EXPECT_EQ(read("-----BEGIN X-----\n" + at_limit + "A\n-----END X-----\n"), "too large");
  // Characters, not octets: 32768 two-octet characters are still within it.
  std::string wide;
  for (size_t i = 0; i < kPemBodyMaxLength; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(read("-----BEGIN X-----\n" + wide + "\n-----END X-----\n" + pem_block("CERTIFICATE", a)), "1");
}

TEST(ReadCertificates, FetchedChainLimits) {
  const Bytes one = tlv(100);
  Bytes ten;
  for (int i = 0; i < 10; ++i) ten = cat({ten, one});
  EXPECT_EQ(read(ten, kChainMaxSize, kChainMaxCertificates), "10");
  EXPECT_EQ(read(cat({ten, one}), kChainMaxSize, kChainMaxCertificates), "too many certificates");
  // One octet over the size limit refuses before anything is parsed.
  Bytes big(kChainMaxSize + 1, 0xFF);
  EXPECT_EQ(read(big, kChainMaxSize, kChainMaxCertificates), "too large");
  big.resize(kChainMaxSize);
  EXPECT_EQ(read(big, kChainMaxSize, kChainMaxCertificates), "unreadable certificate");
}

TEST(TnCoverage, EntriesRangesAndCodes) {
  const TnAuthList list{{TnEntry{TnEntry::Range{"50", 10}}, TnEntry{TnEntry::One{"12155551212"}},
                         TnEntry{TnEntry::Spc{"ABCD"}}, TnEntry{TnEntry::Spc{"EFGH"}}}};
  const auto kind = [&](std::string_view orig, bool spc) -> std::string {
    auto c = list.covers(orig, spc);
    if (!c) return "none";
    switch (c->kind) {
      case TnCoverage::Kind::One: return "one";
      case TnCoverage::Kind::Range: return "range";
      case TnCoverage::Kind::Spc: return "spc " + c->spc;
    }
    return "?";
  };
  EXPECT_EQ(kind("12155551212", false), "one");
  EXPECT_EQ(kind("50", false), "range");
  EXPECT_EQ(kind("59", false), "range");
  for (const char* outside : {"49", "60", "500", "050", "5", "5*", "121555512120"})
    EXPECT_EQ(kind(outside, false), "none") << outside;
  EXPECT_EQ(kind("60", true), "spc ABCD");
  EXPECT_EQ(kind("*#", true), "spc ABCD");
  // Exact entries win over codes, whatever their order.
  const TnAuthList spc_first{{TnEntry{TnEntry::Spc{"1"}}, TnEntry{TnEntry::One{"7"}}}};
  EXPECT_EQ(spc_first.covers("7", true), (TnCoverage{TnCoverage::Kind::One, {}}));
  // Fifteen-digit ranges compare as 64-bit numbers.
  const TnAuthList wide{{TnEntry{TnEntry::Range{"999999999999990", 9}}}};
  EXPECT_TRUE(wide.covers("999999999999998", false));
  EXPECT_FALSE(wide.covers("999999999999999", false));
}

// Chains built here field by field, signed with test keys.
class ChainRules : public ::testing::Test {
 protected:
  SigningKey root_ = testing::test_key("root");
  SigningKey inter_ = testing::test_key("inter");
  SigningKey signer_ = testing::test_key("signer");
  std::vector<TrustAnchor> anchors_;

  void SetUp() override {
    CertSpec root = spec(root_, "Root", "Root", {basic_ca()});
    ASSERT_EQ(load_trust_anchors(root.build(root_), anchors_), 1u);
  }

  static Bytes key_usage_digital_signature() {
    return testing::extension(der::oids::key_usage(), true, Bytes{0x03, 0x02, 0x07, 0x80});
  }
  static Bytes key_usage_cert_sign() {
    return testing::extension(der::oids::key_usage(), true, Bytes{0x03, 0x02, 0x02, 0x04});
  }
  static Bytes basic_ca() { return testing::extension(der::oids::basic_constraints(), true, Bytes{0x30, 0x03, 0x01, 0x01, 0xFF}); }
  static Bytes tn_one() {
    const std::string tn = "12155551212";
    Bytes value{0x30, 0x0F, 0xA2, 0x0D, 0x16, 0x0B};
    value.insert(value.end(), tn.begin(), tn.end());
    return testing::extension(der::oids::tn_auth_list(), false, value);
  }
  static CertSpec spec(const SigningKey& subject, const std::string& subject_name, const std::string& issuer_name,
                       const std::vector<Bytes>& extensions) {
    CertSpec s;
    s.spki = testing::spki(subject.public_key().uncompressed());
    s.subject = testing::name(subject_name);
    s.issuer = testing::name(issuer_name);
    if (!extensions.empty()) s.after_spki = {testing::extensions(extensions)};
    return s;
  }
  Bytes inter(const std::vector<Bytes>& extensions) const {
    return spec(inter_, "Inter", "Root", extensions).build(root_);
  }
  Bytes signer(const std::vector<Bytes>& extensions) const {
    return spec(signer_, "Signer", "Inter", extensions).build(inter_);
  }
  std::string outcome(const Bytes& chain) const {
    Claims c;
    c.orig = "12155551212";
    c.dest.tn = {"12125551213"};
    c.iat = kNow;
    auto pending = verify_identity(VerifySettings{}, *sign(signer_, c));
    if (!pending) return to_string(pending.error());
    auto r = validate_chain(*pending, chain, anchors_, kNow);
    return r ? "ok" : to_string(r.error());
  }
};

TEST_F(ChainRules, Extensions) {
  const Bytes good_inter = inter({basic_ca(), key_usage_cert_sign()});
  EXPECT_EQ(outcome(cat({signer({key_usage_digital_signature(), tn_one()}), good_inter})), "ok");
  EXPECT_EQ(outcome(cat({signer({tn_one()}), good_inter})), "ok");
  // Two keyUsage extensions, the first readable: the second is never decoded.
  EXPECT_EQ(outcome(cat({signer({key_usage_digital_signature(), tn_one(),
                                 testing::extension(der::oids::key_usage(), true, Bytes{0x05, 0x00})}),
                         good_inter})),
            "invalid certificate chain: a duplicate extension at depth 0");
  EXPECT_EQ(outcome(cat({signer({tn_one()}), inter({basic_ca(), basic_ca()})})),
            "invalid certificate chain: a duplicate extension at depth 1");
  EXPECT_EQ(outcome(cat({signer({tn_one(), testing::extension(der::oids::key_usage(), false, Bytes{0x05, 0x00})}),
                         good_inter})),
            "invalid certificate chain: an unreadable extension at depth 0");
  // A TNAuthList above the signer must still be readable.
  const Bytes bad_tn = testing::extension(der::oids::tn_auth_list(), false, Bytes{0x30, 0x00});
  EXPECT_EQ(outcome(cat({signer({tn_one()}), inter({basic_ca(), bad_tn})})),
            "invalid certificate chain: an unreadable extension at depth 1");
  EXPECT_EQ(outcome(cat({signer({tn_one()}), inter({basic_ca(), tn_one()})})), "ok");
  // Extensions are checked in certificate order within one certificate.
  const Bytes unknown_critical = testing::extension(*der::ObjectIdentifier::from_text("1.2.3.4"), true, Bytes{0x05, 0x00});
  EXPECT_EQ(outcome(cat({signer({tn_one(), unknown_critical, bad_tn}), good_inter})),
            "invalid certificate chain: an unknown critical extension at depth 0");
}

TEST_F(ChainRules, CheckedFromTheSignerUpwards) {
  // Both certificates are faulty: the signer's fault is the one reported.
  CertSpec expired = spec(signer_, "Signer", "Inter", {tn_one()});
  expired.validity = DerWriter()
                         .sequence([](DerWriter& v) {
                           v.element(der::tags::UtcTime, as_bytes("250101000000Z"));
                           v.element(der::tags::UtcTime, as_bytes("250102000000Z"));
                         })
                         .take();
  EXPECT_EQ(outcome(cat({expired.build(inter_), inter({})})), "the certificate at depth 0 expired");
  EXPECT_EQ(outcome(cat({signer({tn_one()}), inter({})})), "invalid certificate chain: an issuer that is not a CA at depth 1");
}

TEST_F(ChainRules, PathBuildingFailures) {
  // The first failure noted wins: an RSA-less unsupported key of a candidate.
  CertSpec odd_key = spec(inter_, "Inter", "Root", {basic_ca()});
  odd_key.spki = DerWriter()
                     .sequence([&](DerWriter& s) {
                       s.sequence([](DerWriter& a) { a.oid(der::oids::ec_public_key()); });
                       s.bit_string(inter_.public_key().uncompressed());
                     })
                     .take();
  EXPECT_EQ(outcome(cat({signer({tn_one()}), odd_key.build(root_)})),
            "invalid certificate chain: an unsupported algorithm at depth 1");
  // A later candidate of the same name that verifies is still taken.
  const SigningKey stranger = testing::test_key("stranger");
  const Bytes wrong_key = spec(stranger, "Inter", "Root", {basic_ca()}).build(root_);
  EXPECT_EQ(outcome(cat({signer({tn_one()}), wrong_key, inter({basic_ca()})})), "ok");
  // An anchor of the issuer's name whose key does not verify.
  std::vector<TrustAnchor> lookalike;
  ASSERT_EQ(load_trust_anchors(spec(stranger, "Inter", "Inter", {}).build(stranger), lookalike), 1u);
  anchors_ = lookalike;
  EXPECT_EQ(outcome(signer({tn_one()})), "invalid certificate chain: a signature that does not verify at depth 0");
  // Undecodable certificates in the chain refuse it whole.
  EXPECT_EQ(outcome(cat({signer({tn_one()}), tlv(10)})), "bad identity info: unreadable certificate");
  EXPECT_EQ(outcome(tlv(20000)), "bad identity info: too large");
}

TEST_F(ChainRules, TrustAnchorRefusals) {
  const auto load = [](ByteSpan bytes, std::vector<TrustAnchor>& list) {
    auto r = load_trust_anchors(bytes, list);
    return r ? std::to_string(*r) : to_string(r.error());
  };
  std::vector<TrustAnchor> list = anchors_;
  const Bytes good = spec(inter_, "Inter", "Root", {}).build(root_);
  CertSpec p384 = spec(inter_, "Other", "Root", {});
  p384.spki = DerWriter()
                  .sequence([&](DerWriter& s) {
                    s.sequence([](DerWriter& a) {
                      a.oid(der::oids::ec_public_key()).oid(*der::ObjectIdentifier::from_text("1.3.132.0.34"));
                    });
                    s.bit_string(inter_.public_key().uncompressed());
                  })
                  .take();
  EXPECT_EQ(load(cat({good, p384.build(root_)}), list), "trust anchor key is not P-256");
  EXPECT_EQ(load(cat({good, tlv(5)}), list), "unreadable trust anchor");
  EXPECT_EQ(load(cat({good, tlv(17000)}), list), "trust anchor too large");
  EXPECT_EQ(load(as_bytes("-----BEGIN X-----\n" + std::string(kPemBodyMaxLength + 1, 'A') + "\n"), list),
            "trust anchor too large");
  EXPECT_EQ(load(as_bytes("no anchors here"), list), "no trust anchor");
  EXPECT_EQ(load(cat({good, Bytes{'\n'}}), list), "unreadable trust anchor");
  EXPECT_EQ(list.size(), anchors_.size());
  // PEM anchors append in input order.
  EXPECT_EQ(load(as_bytes(pem_block("CERTIFICATE", good) + pem_block("CERTIFICATE", good)), list), "2");
  EXPECT_EQ(list.size(), anchors_.size() + 2);
}

}  // namespace
}  // namespace tovrek::identity
