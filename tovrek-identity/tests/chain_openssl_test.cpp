// Whole verifications over certificate chains made by the openssl command
// line: a root that the verifier trusts, intermediates, and signing
// certificates carrying a TNAuthList, each bent in one way per case.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/openssl.hpp"
#include "tovrek-identity/base64url.hpp"
#include "tovrek-identity/chain/trust_anchor.hpp"
#include "tovrek-identity/chain/validate_chain.hpp"
#include "tovrek-identity/keys/signing_key.hpp"
#include "tovrek-identity/passport/signing.hpp"
#include "tovrek-identity/verify/certificate_stage.hpp"
#include "tovrek-identity/verify/verify_identity.hpp"
#include "tovrek-identity/x509/read_certificates.hpp"

namespace tovrek::identity {
namespace {

constexpr const char* kSignerUrl = "https://cert.example.org/signer.pem";

constexpr const char* kConfig =
    "[req]\ndistinguished_name = dn\n[dn]\n"
    "[ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
    "[ca_len0]\nbasicConstraints = critical,CA:TRUE,pathlen:0\nkeyUsage = critical,keyCertSign,cRLSign\n"
    "[ca_len1]\nbasicConstraints = critical,CA:TRUE,pathlen:1\nkeyUsage = critical,keyCertSign\n"
    "[ca_no_bc]\nkeyUsage = critical,keyCertSign\n"
    "[ca_sign_only]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,digitalSignature\n"
    "[signer]\nbasicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n"
    "1.3.6.1.5.5.7.1.26 = ASN1:SEQUENCE:tnauth\n"
    "[signer_cert_sign]\nkeyUsage = critical,keyCertSign\n1.3.6.1.5.5.7.1.26 = ASN1:SEQUENCE:tnauth\n"
    "[signer_critical]\nkeyUsage = critical,digitalSignature\n1.3.6.1.5.5.7.1.26 = ASN1:SEQUENCE:tnauth\n"
    "1.2.3.4 = critical,ASN1:NULL\n"
    "[signer_noncritical]\nkeyUsage = critical,digitalSignature\n1.3.6.1.5.5.7.1.26 = ASN1:SEQUENCE:tnauth\n"
    "1.2.3.4 = ASN1:NULL\n"
    "[signer_spc]\nkeyUsage = critical,digitalSignature\n1.3.6.1.5.5.7.1.26 = ASN1:SEQUENCE:tnauth_spc\n"
    "[signer_no_tn]\nkeyUsage = critical,digitalSignature\n"
    "[tnauth]\nrange = EXPLICIT:1,SEQUENCE:tnrange\none = EXPLICIT:2,IA5STRING:12155551212\n"
    "[tnrange]\nstart = IA5STRING:2155550000\ncount = INTEGER:100\n"
    "[tnauth_spc]\nspc = EXPLICIT:0,IA5STRING:1234\n";

// Every key and certificate of the tests, made once for the whole suite.
class Pki {
 public:
  bool ok = true;
  std::string failure;

  Pki() {
    cli_.write("ext.cnf", kConfig);
    root("root", "/CN=Root");
    root("other_root", "/CN=Other Root");
    root("impostor", "/CN=Intermediate");  // the intermediate's name, another key
    issue("inter", "/CN=Intermediate", "root", "ca_len0");
    issue("signer", "/CN=Signer", "inter", "signer");
    issue("direct", "/CN=Direct", "root", "signer");
    // Two levels of intermediates: Mid (path length 1) over Low.
    issue("mid", "/CN=Mid", "root", "ca_len1");
    issue("low", "/CN=Low", "mid", "ca");
    issue("deep", "/CN=Deep", "low", "signer");
    // The same with a path length of 0 two levels up.
    issue("mid0", "/CN=Mid Zero", "root", "ca_len0");
    issue("low0", "/CN=Low Zero", "mid0", "ca");
    issue("deep0", "/CN=Deep Zero", "low0", "signer");
    issue("no_bc", "/CN=No Constraints", "root", "ca_no_bc");
    issue("under_no_bc", "/CN=Under No Constraints", "no_bc", "signer");
    issue("sign_only", "/CN=Sign Only", "root", "ca_sign_only");
    issue("under_sign_only", "/CN=Under Sign Only", "sign_only", "signer");
    issue("cert_sign", "/CN=Cert Sign", "inter", "signer_cert_sign");
    issue("critical", "/CN=Critical", "inter", "signer_critical");
    issue("noncritical", "/CN=Noncritical", "inter", "signer_noncritical");
    issue("spc", "/CN=Spc", "inter", "signer_spc");
    issue("no_tn", "/CN=No TN", "inter", "signer_no_tn");
    issue("rsa_inter", "/CN=RSA Intermediate", "root", "ca", /*rsa=*/true);
    issue("under_rsa", "/CN=Under RSA", "rsa_inter", "signer");
  }

  Bytes pem(const std::vector<std::string>& names) const {
    Bytes out;
    for (const std::string& n : names) {
      const Bytes b = cli_.read(n + ".pem");
      out.insert(out.end(), b.begin(), b.end());
    }
    return out;
  }
  Bytes der(const std::vector<std::string>& names) {
    Bytes out;
    for (const std::string& n : names) {
      run("x509 -in " + n + ".pem -outform DER -out " + n + ".der");
      const Bytes b = cli_.read(n + ".der");
      out.insert(out.end(), b.begin(), b.end());
    }
    return out;
  }
  Bytes key(const std::string& name) const { return cli_.read(name + ".key"); }
  Certificate decoded(const std::string& name) { return *decode_certificate(der({name})); }

 private:
  void run(const std::string& args) {
    if (!ok) return;
    if (!cli_.run(args)) {
      ok = false;
      failure = args + ": " + cli_.errors();
    }
  }
  void make_key(const std::string& name, bool rsa) {
    run(rsa ? "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + name + ".key"
            : "ecparam -name prime256v1 -genkey -noout -out " + name + ".key");
  }
  void root(const std::string& name, const std::string& subject) {
    make_key(name, false);
    run("req -new -x509 -key " + name + ".key -subj '" + subject + "' -days 3650 -config ext.cnf -extensions ca " +
        "-sha256 -out " + name + ".pem");
  }
  // Authorities outlive the signing certificates, which may be issued a
  // second later than their intermediate.
  void issue(const std::string& name, const std::string& subject, const std::string& issuer,
             const std::string& section, bool rsa = false) {
    make_key(name, rsa);
    run("req -new -key " + name + ".key -subj '" + subject + "' -config ext.cnf -out " + name + ".csr");
    run("x509 -req -in " + name + ".csr -CA " + issuer + ".pem -CAkey " + issuer + ".key -set_serial " +
        std::to_string(++serial_) + (section.starts_with("ca") ? " -days 3650" : " -days 30") +
        " -extfile ext.cnf -extensions " + section + " -sha256 -out " + name +
        ".pem");
  }

  tovrek::testing::OpensslCli cli_;
  int serial_ = 100;
};

class ChainOpenssl : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (tovrek::testing::OpensslCli::available()) pki_ = std::make_unique<Pki>();
  }
  static void TearDownTestSuite() { pki_.reset(); }

  void SetUp() override {
    TOVREK_REQUIRE_OPENSSL();
    ASSERT_TRUE(pki_->ok) << pki_->failure;
    const Certificate signer = pki_->decoded("signer");
    not_before_ = signer.not_before;
    not_after_ = signer.not_after;
    now_ = not_before_ + 3600;
    std::vector<TrustAnchor> anchors;
    ASSERT_EQ(load_trust_anchors(pki_->pem({"root"}), anchors), 1u);
    anchors_ = anchors;
  }

  Claims claims(const std::string& orig) const {
    Claims c;
    c.orig = orig;
    c.dest.tn = {"12125551213"};
    c.iat = now_;
    c.attestation = Attestation::A;
    c.origid = *parse_origid("123e4567-e89b-12d3-a456-426655440000");
    return c;
  }
  // The Identity field value the named certificate's key signs for orig.
  std::string field(const std::string& signer, const std::string& orig) const {
    auto key = load_signing_key(pki_->key(signer), kSignerUrl);
    EXPECT_TRUE(key) << signer;
    return *sign(*key, claims(orig));
  }
  PendingVerification pending(const std::string& signer, const std::string& orig) const {
    auto p = verify_identity(settings_, field(signer, orig));
    EXPECT_TRUE(p) << to_string(p.error());
    return *p;
  }
  Result<VerifiedPassport, VerifyError> validate(const std::string& signer, ByteSpan chain,
                                                 const std::string& orig = "12155551212") const {
    return validate_chain(pending(signer, orig), chain, anchors_, now_);
  }
  std::string outcome(const std::string& signer, const std::vector<std::string>& chain,
                      const std::string& orig = "12155551212") const {
    auto r = validate(signer, pki_->pem(chain), orig);
    return r ? "ok" : to_string(r.error());
  }

  static std::unique_ptr<Pki> pki_;
  VerifySettings settings_;
  std::vector<TrustAnchor> anchors_;
  uint64_t not_before_ = 0;
  uint64_t not_after_ = 0;
  uint64_t now_ = 0;
};

std::unique_ptr<Pki> ChainOpenssl::pki_;

TEST_F(ChainOpenssl, NumbersInsideTheAuthorityVerify) {
  auto one = validate("signer", pki_->pem({"signer", "inter"}));
  ASSERT_TRUE(one) << to_string(one.error());
  EXPECT_EQ(one->orig, "12155551212");
  EXPECT_EQ(one->dest.tn, std::vector<std::string>{"12125551213"});
  EXPECT_EQ(one->certificate_url, kSignerUrl);
  EXPECT_EQ(one->coverage, (TnCoverage{TnCoverage::Kind::One, {}}));
  EXPECT_EQ(one->iat, now_);
  EXPECT_EQ(one->attestation, Attestation::A);
  EXPECT_EQ(one->origid, parse_origid("123e4567-e89b-12d3-a456-426655440000"));

  for (const char* orig : {"2155550000", "2155550099"}) {
    auto range = validate("signer", pki_->pem({"signer", "inter"}), orig);
    ASSERT_TRUE(range) << orig << ": " << to_string(range.error());
    EXPECT_EQ(range->coverage.kind, TnCoverage::Kind::Range) << orig;
  }
  // The same chain as DER certificates back to back.
  EXPECT_TRUE(validate("signer", pki_->der({"signer", "inter"})));
}

TEST_F(ChainOpenssl, NumbersOutsideTheAuthorityAreRefused) {
  for (const char* orig : {"12155551213", "2155550100", "215555000", "21555500000"})
    EXPECT_EQ(outcome("signer", {"signer", "inter"}, orig),
              "the certificate has no authority over the originating number")
        << orig;
  EXPECT_EQ(outcome("no_tn", {"no_tn", "inter"}), "the certificate has no authority over the originating number");
}

TEST_F(ChainOpenssl, ServiceProviderCodesCoverOnlyWhenAccepted) {
  EXPECT_EQ(outcome("spc", {"spc", "inter"}), "the certificate has no authority over the originating number");
  settings_.accept_service_provider_codes = true;
  auto r = validate("spc", pki_->pem({"spc", "inter"}), "4155550123");
  ASSERT_TRUE(r) << to_string(r.error());
  EXPECT_EQ(r->coverage, (TnCoverage{TnCoverage::Kind::Spc, "1234"}));
}

TEST_F(ChainOpenssl, PathShapes) {
  // Signed by the anchor itself: a path of one certificate.
  EXPECT_EQ(outcome("direct", {"direct"}), "ok");
  // Intermediates in any order, unrelated certificates ignored.
  EXPECT_EQ(outcome("deep", {"deep", "mid", "low"}), "ok");
  EXPECT_EQ(outcome("deep", {"deep", "other_root", "low", "signer", "mid"}), "ok");
  // The signing certificate must come first.
  EXPECT_EQ(outcome("signer", {"inter", "signer"}), "invalid certificate chain: a key usage that forbids it at depth 0");
  // A path length of 0 allows one intermediate below the anchor, not two.
  EXPECT_EQ(outcome("deep0", {"deep0", "low0", "mid0"}), "invalid certificate chain: a path too long at depth 2");
}

TEST_F(ChainOpenssl, ChainRefusals) {
  EXPECT_EQ(outcome("under_no_bc", {"under_no_bc", "no_bc"}),
            "invalid certificate chain: an issuer that is not a CA at depth 1");
  EXPECT_EQ(outcome("under_sign_only", {"under_sign_only", "sign_only"}),
            "invalid certificate chain: a key usage that forbids it at depth 1");
  EXPECT_EQ(outcome("cert_sign", {"cert_sign", "inter"}),
            "invalid certificate chain: a key usage that forbids it at depth 0");
  EXPECT_EQ(outcome("critical", {"critical", "inter"}),
            "invalid certificate chain: an unknown critical extension at depth 0");
  EXPECT_EQ(outcome("noncritical", {"noncritical", "inter"}), "ok");
  // An RSA intermediate: its key cannot check the certificate below it.
  EXPECT_EQ(outcome("under_rsa", {"under_rsa", "rsa_inter"}),
            "invalid certificate chain: an unsupported algorithm at depth 1");
  // A certificate of the intermediate's name with another key.
  EXPECT_EQ(outcome("signer", {"signer", "impostor"}),
            "invalid certificate chain: a signature that does not verify at depth 0");
  // The intermediate left out, or an anchor list that does not hold the root.
  EXPECT_EQ(outcome("signer", {"signer"}), "the certificate chains to no trust anchor");
  anchors_.clear();
  ASSERT_EQ(load_trust_anchors(pki_->pem({"other_root"}), anchors_), 1u);
  EXPECT_EQ(outcome("signer", {"signer", "inter"}), "the certificate chains to no trust anchor");
  anchors_.clear();
  EXPECT_EQ(outcome("signer", {"signer", "inter"}), "the certificate chains to no trust anchor");
}

TEST_F(ChainOpenssl, ValidityBoundsAreInclusive) {
  now_ = not_after_;
  EXPECT_EQ(outcome("signer", {"signer", "inter"}), "ok");
  now_ = not_after_ + 1;
  EXPECT_EQ(outcome("signer", {"signer", "inter"}), "the certificate at depth 0 expired");
  now_ = not_before_;
  EXPECT_EQ(outcome("signer", {"signer", "inter"}), "ok");
  now_ = not_before_ - 1;
  EXPECT_EQ(outcome("signer", {"signer", "inter"}), "the certificate at depth 0 is not valid yet");
}

TEST_F(ChainOpenssl, PassportSignatureMustBeTheSigningCertificates) {
  // Signed with the intermediate's key, presented with the signer's chain.
  PendingVerification p = pending("inter", "12155551212");
  auto r = validate_chain(p, pki_->pem({"signer", "inter"}), anchors_, now_);
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "the PASSporT signature does not verify");
  // One changed octet of what was signed.
  p = pending("signer", "12155551212");
  p.signing_input[p.signing_input.size() - 2] ^= 1;
  r = validate_chain(p, pki_->pem({"signer", "inter"}), anchors_, now_);
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "the PASSporT signature does not verify");
}

// A compact PASSporT rebuilt from the request verifies like its full form.
TEST_F(ChainOpenssl, CompactFormRebuiltFromTheRequest) {
  const std::string full = field("signer", "12155551212");
  const std::string compact = ".." + full.substr(full.rfind('.', full.find(';')) + 1);
  auto p = verify_identity(settings_, compact, claims("12155551212"));
  ASSERT_TRUE(p) << to_string(p.error());
  auto r = validate_chain(*p, pki_->pem({"signer", "inter"}), anchors_, now_);
  EXPECT_TRUE(r) << to_string(r.error());
  // The request said another calling number: the rebuilt claims are not signed.
  p = verify_identity(settings_, compact, claims("2155550001"));
  ASSERT_TRUE(p);
  r = validate_chain(*p, pki_->pem({"signer", "inter"}), anchors_, now_);
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "the PASSporT signature does not verify");
}

TEST_F(ChainOpenssl, FreshnessComesBeforeTheChain) {
  PendingVerification p = pending("signer", "12155551212");
  auto r = validate_chain(p, as_bytes("not a certificate"), anchors_, now_ + 61);
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), fmt::format("iat {} is stale at {}", now_, now_ + 61));
  r = validate_chain(p, as_bytes("not a certificate"), anchors_, now_ + 60);
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "bad identity info: no certificate");
  EXPECT_TRUE(validate_chain(p, pki_->pem({"signer", "inter"}), anchors_, now_ + 60));
}

TEST_F(ChainOpenssl, ReplayedPassportIsRefusedAfterItVerified) {
  const PendingVerification p = pending("signer", "12155551212");
  const Bytes chain = pki_->pem({"signer", "inter"});
  ReplayCache cache;
  EXPECT_TRUE(complete_verification(p, chain, anchors_, now_, cache, RequestKey{"call-1\ntag\n1", 1}));
  // A retransmission of the same request (same key text, another number) is admitted.
  EXPECT_TRUE(complete_verification(p, chain, anchors_, now_, cache, RequestKey{"call-1\ntag\n1", 2}));
  auto again = complete_verification(p, chain, anchors_, now_ + 1, cache, RequestKey{"call-2\ntag\n1", 1});
  ASSERT_FALSE(again);
  EXPECT_EQ(to_string(again.error()), fmt::format("the PASSporT of iat {} was already verified", now_));
  // A chain that fails leaves the cache alone.
  const size_t before = cache.size();
  EXPECT_FALSE(complete_verification(p, pki_->pem({"signer"}), anchors_, now_, cache));
  EXPECT_EQ(cache.size(), before);
}

TEST_F(ChainOpenssl, ReadsAndLoadsAnchorsAndChains) {
  // PEM text as openssl writes it, several blocks, and the same as DER.
  auto pem = read_certificates(pki_->pem({"signer", "inter", "root"}));
  ASSERT_TRUE(pem);
  ASSERT_EQ(pem->size(), 3u);
  EXPECT_EQ((*pem)[0], pki_->der({"signer"}));
  EXPECT_EQ((*pem)[2], pki_->der({"root"}));
  auto der = read_certificates(pki_->der({"signer", "inter", "root"}));
  ASSERT_TRUE(der);
  EXPECT_EQ(*der, *pem);

  // A private key block before the certificate is skipped; only a key is no certificate.
  Bytes key_then_cert = pki_->key("root");
  const Bytes root = pki_->pem({"root"});
  key_then_cert.insert(key_then_cert.end(), root.begin(), root.end());
  auto skipped = read_certificates(key_then_cert);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(*skipped, std::vector<Bytes>{pki_->der({"root"})});
  EXPECT_EQ(read_certificates(pki_->key("root")), make_unexpected(InfoReason::NoCertificate));

  std::vector<TrustAnchor> anchors;
  EXPECT_EQ(load_trust_anchors(pki_->pem({"root", "other_root"}), anchors), 2u);
  ASSERT_EQ(anchors.size(), 2u);
  EXPECT_EQ(anchors[0].subject, pki_->decoded("root").subject);
  EXPECT_EQ(anchors[1].subject, pki_->decoded("other_root").subject);
  // An RSA key anywhere refuses the whole list.
  auto refused = load_trust_anchors(pki_->pem({"inter", "rsa_inter"}), anchors);
  ASSERT_FALSE(refused);
  EXPECT_EQ(to_string(refused.error()), "trust anchor key is not P-256");
  EXPECT_EQ(anchors.size(), 2u);
}

}  // namespace
}  // namespace tovrek::identity
