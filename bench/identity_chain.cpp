// Caller verification per INVITE once the certificate has arrived: the first
// stage over the Identity field, then reading a chain of three certificates
// (signer and two intermediates below the trust anchor), building and
// checking the path, the PASSporT signature and the number authority.
// Items per second are whole verifications per second.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tovrek-base/base64.hpp"
#include "tovrek-identity/chain/trust_anchor.hpp"
#include "tovrek-identity/chain/validate_chain.hpp"
#include "tovrek-identity/passport/signing.hpp"
#include "tovrek-identity/tests/cert_builder.hpp"
#include "tovrek-identity/verify/verify_identity.hpp"

namespace {

using namespace tovrek;
using namespace tovrek::identity;
using testing::CertSpec;

constexpr uint64_t kNow = 1'780'000'000;

Bytes ca_extensions() {
  return testing::extensions({testing::extension(der::oids::basic_constraints(), true, Bytes{0x30, 0x03, 0x01, 0x01, 0xFF}),
                              testing::extension(der::oids::key_usage(), true, Bytes{0x03, 0x02, 0x02, 0x04})});
}

Bytes signer_extensions() {
  const std::string tn = "12155551212";
  Bytes tn_list{0x30, 0x0F, 0xA2, 0x0D, 0x16, 0x0B};
  tn_list.insert(tn_list.end(), tn.begin(), tn.end());
  return testing::extensions({testing::extension(der::oids::key_usage(), true, Bytes{0x03, 0x02, 0x07, 0x80}),
                              testing::extension(der::oids::tn_auth_list(), false, tn_list)});
}

Bytes certificate(const SigningKey& subject, const std::string& subject_name, const SigningKey& issuer,
                  const std::string& issuer_name, Bytes extensions) {
  CertSpec s;
  s.spki = testing::spki(subject.public_key().uncompressed());
  s.subject = testing::name(subject_name);
  s.issuer = testing::name(issuer_name);
  s.after_spki = {std::move(extensions)};
  return s.build(issuer);
}

std::string pem(ByteSpan der) {
  const std::string body = base64_encode(der, Base64Alphabet::Standard, true);
  std::string out = "-----BEGIN CERTIFICATE-----\n";
  for (size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
  return out + "-----END CERTIFICATE-----\n";
}

struct Fixture {
  SigningKey root = testing::test_key("bench-root");
  SigningKey upper = testing::test_key("bench-upper");
  SigningKey lower = testing::test_key("bench-lower");
  SigningKey signer = testing::test_key("bench-signer");
  std::vector<TrustAnchor> anchors;
  Bytes der_chain;
  std::string pem_chain;
  std::string value;

  Fixture() {
    (void)load_trust_anchors(certificate(root, "Root", root, "Root", ca_extensions()), anchors);
    const Bytes s = certificate(signer, "Signer", lower, "Lower", signer_extensions());
    const Bytes l = certificate(lower, "Lower", upper, "Upper", ca_extensions());
    const Bytes u = certificate(upper, "Upper", root, "Root", ca_extensions());
    for (const Bytes* b : {&s, &l, &u}) {
      der_chain.insert(der_chain.end(), b->begin(), b->end());
      pem_chain += pem(*b);
    }
    Claims c;
    c.orig = "12155551212";
    c.dest.tn = {"12125551213"};
    c.iat = kNow;
    c.attestation = Attestation::A;
    c.origid = *parse_origid("123e4567-e89b-12d3-a456-426655440000");
    value = *sign(signer, c);
  }
};

void verify(benchmark::State& state, ByteSpan chain, const Fixture& f) {
  const VerifySettings settings;
  for (auto _ : state) {
    auto pending = verify_identity(settings, f.value);
    auto verified = validate_chain(*pending, chain, f.anchors, kNow);
    if (!verified) state.SkipWithError(to_string(verified.error()).c_str());
    benchmark::DoNotOptimize(verified);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_VerifyThreeCertificateChainPem(benchmark::State& state) {
  const Fixture f;
  verify(state, as_bytes(f.pem_chain), f);
}
BENCHMARK(BM_VerifyThreeCertificateChainPem);

void BM_VerifyThreeCertificateChainDer(benchmark::State& state) {
  const Fixture f;
  verify(state, f.der_chain, f);
}
BENCHMARK(BM_VerifyThreeCertificateChainDer);

}  // namespace
