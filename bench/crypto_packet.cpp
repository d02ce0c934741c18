// Per-packet cost of the SRTP primitives with contexts keyed once and reused:
// HMAC-SHA-1 over a 172-byte packet plus its 4-byte rollover counter, AES-128
// counter mode over a 160-byte payload with the IV reset per packet, and for
// comparison AES-128-GCM sealing the same payload and libcrypto's own EVP_MAC
// HMAC re-initialised per packet.
#include <array>

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "tovrek-crypto/aes_ctr.hpp"
#include "tovrek-crypto/aes_gcm.hpp"
#include "tovrek-crypto/hmac.hpp"

namespace {

using namespace tovrek;
using namespace tovrek::crypto;

void BM_HmacSha1Packet172(benchmark::State& state) {
  std::array<uint8_t, 20> key{};
  key.fill(0x5a);
  HmacSha1 mac(key);
  std::array<uint8_t, 172> packet{};
  std::array<uint8_t, 4> roc{0, 0, 0, 1};
  const ByteSpan p(packet);
  for (auto _ : state) {
    auto tag = mac.mac({p.first(12), p.subspan(12), roc});
    benchmark::DoNotOptimize(tag);
    packet[2] ^= tag[0];
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 176);
}
BENCHMARK(BM_HmacSha1Packet172);

// The same MAC through EVP_MAC, re-initialised with its stored key per packet.
void BM_EvpMacHmacSha1Packet172(benchmark::State& state) {
  std::array<uint8_t, 20> key{};
  key.fill(0x5a);
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx, key.data(), key.size(), params);
  std::array<uint8_t, 172> packet{};
  std::array<uint8_t, 4> roc{0, 0, 0, 1};
  std::array<uint8_t, 20> tag{};
  for (auto _ : state) {
    size_t len = 0;
    EVP_MAC_init(ctx, nullptr, 0, nullptr);
    EVP_MAC_update(ctx, packet.data(), 12);
    EVP_MAC_update(ctx, packet.data() + 12, 160);
    EVP_MAC_update(ctx, roc.data(), roc.size());
    EVP_MAC_final(ctx, tag.data(), &len, tag.size());
    benchmark::DoNotOptimize(tag);
    packet[2] ^= tag[0];
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 176);
}
BENCHMARK(BM_EvpMacHmacSha1Packet172);

void BM_Aes128CtrPayload160(benchmark::State& state) {
  std::array<uint8_t, 16> key{};
  key.fill(0x33);
  auto ctr = AesCtr::create(key);
  std::array<uint8_t, 16> iv{};
  std::array<uint8_t, 160> payload{};
  uint32_t seq = 0;
  for (auto _ : state) {
    iv[13] = static_cast<uint8_t>(++seq);
    ctr->apply(iv, payload);
    benchmark::DoNotOptimize(payload);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 160);
}
BENCHMARK(BM_Aes128CtrPayload160);

void BM_Aes128GcmSealPayload160(benchmark::State& state) {
  std::array<uint8_t, 16> key{};
  key.fill(0x33);
  auto gcm = AesGcm::create(key);
  std::array<uint8_t, 12> iv{};
  std::array<uint8_t, 12> header{};
  std::array<uint8_t, 160> payload{};
  std::array<uint8_t, 16> tag{};
  uint32_t seq = 0;
  for (auto _ : state) {
    iv[11] = static_cast<uint8_t>(++seq);
    auto sealed = gcm->seal(iv, {header}, payload, tag);
    benchmark::DoNotOptimize(sealed);
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 160);
}
BENCHMARK(BM_Aes128GcmSealPayload160);

}  // namespace
