// The cost of caller identity per INVITE: signing one SHAKEN PASSporT into an
// Identity header field value, and on the receiving side reading the field,
// its header and claims, and checking the ES256 signature with the signer's key.
#include <benchmark/benchmark.h>

#include "tovrek-crypto/digest.hpp"
#include "tovrek-identity/base64url.hpp"
#include "tovrek-identity/passport/identity_header.hpp"
#include "tovrek-identity/passport/objects.hpp"
#include "tovrek-identity/passport/signing.hpp"

namespace {

using namespace tovrek;
using namespace tovrek::identity;

SigningKey bench_key() {
  // A key derived from a label: benchmarks need no secret.
  return *SigningKey::create(crypto::sha256(as_bytes("bench signing key")), "https://cert.example.org/passport.pem");
}

Claims bench_claims() {
  Claims c;
  c.orig = "12155551212";
  c.dest.tn = {"12125551213"};
  c.iat = 1443208345;
  c.attestation = Attestation::A;
  c.origid = *parse_origid("123e4567-e89b-12d3-a456-426655440000");
  return c;
}

void BM_SignPassport(benchmark::State& state) {
  const SigningKey key = bench_key();
  Claims claims = bench_claims();
  for (auto _ : state) {
    auto value = sign(key, claims);
    benchmark::DoNotOptimize(value);
    ++claims.iat;
  }
}
BENCHMARK(BM_SignPassport);

void BM_VerifyPassport(benchmark::State& state) {
  const SigningKey key = bench_key();
  const crypto::P256PublicKey public_key = key.public_key();
  const std::string value = *sign(key, bench_claims());
  for (auto _ : state) {
    auto field = parse_identity_header(value);
    auto header = read_passport_header(*base64url_decode(field->header));
    auto claims = read_claims(*base64url_decode(field->claims), header->shaken);
    auto raw = base64url_decode(field->signature);
    auto signature = crypto::EcdsaSignature::from_raw(*raw);
    const std::string input = field->header + "." + field->claims;
    auto ok = public_key.verify_message(as_bytes(input), *signature);
    if (!ok || !claims) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_VerifyPassport);

}  // namespace
