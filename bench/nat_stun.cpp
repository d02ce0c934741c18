// The hot path of a served connectivity check: parse the datagram, check its
// FINGERPRINT and MESSAGE-INTEGRITY, and the whole authentication and answer.
#include <benchmark/benchmark.h>

#include "tovrek-nat/ice/check_messages.hpp"
#include "tovrek-nat/stun/integrity.hpp"
#include "tovrek-nat/stun/message.hpp"

using namespace tovrek;
using namespace tovrek::nat;

namespace {

const IceCredentials kLocal = *IceCredentials::parse_local("LoCa", "localpasswordlocalpassword");
const IceCredentials kRemote = *IceCredentials::parse_local("ReMo", "remotepasswordremotepass");

Bytes typical_check() {
  TransactionId id{};
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(i * 7 + 1);
  // As the peer sends it to us: our fragment first, protected with our password.
  return *build_check_request(id, kLocal, kRemote.ufrag, 0x6e0001ff, true, true, 0x932ff9b151263b36);
}

void BM_ParseAndVerifyCheck(benchmark::State& state) {
  Bytes check = typical_check();
  for (auto _ : state) {
    auto m = StunMessage::parse_whole(check);
    benchmark::DoNotOptimize(check_fingerprint(*m));
    benchmark::DoNotOptimize(verify_message_integrity_sha1(*m, kLocal.pwd.span()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * check.size()));
}
BENCHMARK(BM_ParseAndVerifyCheck);

void BM_ParseOnly(benchmark::State& state) {
  Bytes check = typical_check();
  for (auto _ : state) benchmark::DoNotOptimize(StunMessage::parse_whole(check));
}
BENCHMARK(BM_ParseOnly);

void BM_AuthenticateAndAnswer(benchmark::State& state) {
  Bytes check = typical_check();
  SocketAddress source(IpAddress::v4({198, 51, 100, 7}), 40000);
  for (auto _ : state) {
    auto m = StunMessage::parse_whole(check);
    BindingAuth auth = authenticate_binding_request(*m, kLocal.ufrag, kLocal.pwd.span());
    benchmark::DoNotOptimize(build_binding_success(*m, source, kLocal.pwd.span(), auth.sha256));
  }
}
BENCHMARK(BM_AuthenticateAndAnswer);

}  // namespace
