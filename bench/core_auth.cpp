// Building credentials from the challenge cache: one digest answer per
// request, computed fresh from the cached challenge.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "tovrek-core/endpoint/auth_challenges.hpp"

using namespace tovrek;
using namespace tovrek::core;

namespace {

RawMessage parse(const std::string& text) {
  std::vector<HeaderSpan> index;
  return RawMessage::to_shared(*RawMessage::parse_default(as_bytes(text), index, false));
}

void fields_for(benchmark::State& state, std::string_view algorithm) {
  auto request = parse("REGISTER sip:example.com SIP/2.0\r\nCall-ID: c\r\nCSeq: 1 REGISTER\r\n\r\n");
  auto response = parse("SIP/2.0 401 Unauthorized\r\nCall-ID: c\r\nCSeq: 1 REGISTER\r\n"
                        "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"7ypf/xlj9XXwfDPEoM4URrv\", "
                        "qop=\"auth\", algorithm=" + std::string(algorithm) + "\r\n\r\n");
  ChallengeRecord record("sip:alice@example.com");
  record.absorb(response.view(), request.view(), "0123456789abcdef0123456789abcdef");
  Credentials credentials(as_bytes(std::string_view("alice")), as_bytes(std::string_view("secret")));
  for (auto _ : state) {
    auto f = record.authorization_fields(credentials, Method::Tag::Register, "sip:example.com", "c");
    benchmark::DoNotOptimize(f.fields.data());
  }
}

void BM_ReadChallenge(benchmark::State& state) {
  auto field = *AuthHeader::parse(
      "Digest realm=\"example.com\", nonce=\"7ypf/xlj9XXwfDPEoM4URrv\", qop=\"auth\", algorithm=SHA-256, "
      "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\"");
  for (auto _ : state) benchmark::DoNotOptimize(parse_challenge(field, false));
}

}  // namespace

BENCHMARK_CAPTURE(fields_for, md5, "MD5");
BENCHMARK_CAPTURE(fields_for, sha256, "SHA-256");
BENCHMARK_CAPTURE(fields_for, sha512_256_sess, "SHA-512-256-sess");
BENCHMARK(BM_ReadChallenge);
