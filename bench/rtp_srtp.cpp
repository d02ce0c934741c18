// Protect then unprotect of one 20 ms packet (12-byte header, 160-byte
// payload) under each SRTP suite, here and in libsrtp2 on the same packets in
// the same run. The sequence number advances every packet, as a stream's does.
#include <array>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "tovrek-rtp/srtp/context.hpp"
#include "tovrek-rtp/srtp/receiver.hpp"

#if TOVREK_HAVE_LIBSRTP2
#include <srtp2/srtp.h>
#endif

namespace {

using namespace tovrek;
using namespace tovrek::rtp;

constexpr size_t kClear = 12 + 160;

std::vector<uint8_t> master_bytes(SrtpSuite suite) {
  std::vector<uint8_t> b(core::srtp_key_salt_len(suite));
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(3 * i + 1);
  return b;
}

SrtpMasterKey master(SrtpSuite suite) {
  const auto b = master_bytes(suite);
  const size_t key_len = core::srtp_suite_info(suite).key_len;
  return SrtpMasterKey::make(ByteSpan(b).first(key_len), ByteSpan(b).subspan(key_len));
}

void fill_packet(uint8_t* p, uint16_t seq) {
  p[0] = 0x80;
  p[1] = 0;
  store_be16(p + 2, seq);
  store_be32(p + 4, seq * 160u);
  store_be32(p + 8, 0x5EED1234);
  for (size_t i = 12; i < kClear; ++i) p[i] = static_cast<uint8_t>(i);
}

void BM_Tovrek(benchmark::State& state) {
  const auto suite = static_cast<SrtpSuite>(state.range(0));
  SrtpParams params;
  params.suite = suite;
  SrtpContext tx(params, master(suite));
  SrtpReceiver rx(params, master(suite));
  std::array<uint8_t, kClear + 64> buf{};
  uint16_t seq = 0;
  for (auto _ : state) {
    fill_packet(buf.data(), seq++);
    auto sealed = tx.protect_rtp(buf, kClear);
    auto clear = sealed ? rx.unprotect_rtp(std::span<uint8_t>(buf).first(*sealed)) : sealed;
    if (!clear) {
      state.SkipWithError(to_string(clear.error()).c_str());
      break;
    }
    benchmark::DoNotOptimize(clear);
  }
  state.SetLabel(std::string(core::srtp_suite_name(suite)));
}

#if TOVREK_HAVE_LIBSRTP2
void set_policy(SrtpSuite suite, srtp_policy_t& p) {
  switch (suite) {
    case SrtpSuite::AesCm80:
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtp);
      break;
    case SrtpSuite::AesCm32:
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&p.rtp);
      break;
    case SrtpSuite::Aes256Cm80:
      srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&p.rtp);
      break;
    case SrtpSuite::Aes256Cm32:
      srtp_crypto_policy_set_aes_cm_256_hmac_sha1_32(&p.rtp);
      break;
    case SrtpSuite::AeadAes128Gcm:
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&p.rtp);
      break;
    case SrtpSuite::AeadAes256Gcm:
      srtp_crypto_policy_set_aes_gcm_256_16_auth(&p.rtp);
      break;
    case SrtpSuite::AesF8:
      break;
  }
  p.rtcp = p.rtp;
}

void BM_Libsrtp2(benchmark::State& state) {
  const auto suite = static_cast<SrtpSuite>(state.range(0));
  static const bool initialised = srtp_init() == srtp_err_status_ok;
  if (!initialised) {
    state.SkipWithError("srtp_init failed");
    return;
  }
  auto key = master_bytes(suite);
  srtp_policy_t out{}, in{};
  set_policy(suite, out);
  set_policy(suite, in);
  out.ssrc.type = ssrc_any_outbound;
  in.ssrc.type = ssrc_any_inbound;
  out.key = in.key = key.data();
  out.window_size = in.window_size = 128;
  srtp_t tx = nullptr, rx = nullptr;
  if (srtp_create(&tx, &out) != srtp_err_status_ok || srtp_create(&rx, &in) != srtp_err_status_ok) {
    state.SkipWithError("srtp_create failed");
    return;
  }
  std::array<uint8_t, kClear + 64> buf{};
  uint16_t seq = 0;
  for (auto _ : state) {
    fill_packet(buf.data(), seq++);
    int len = kClear;
    if (srtp_protect(tx, buf.data(), &len) != srtp_err_status_ok ||
        srtp_unprotect(rx, buf.data(), &len) != srtp_err_status_ok) {
      state.SkipWithError("libsrtp2 refused a packet");
      break;
    }
    benchmark::DoNotOptimize(len);
  }
  srtp_dealloc(tx);
  srtp_dealloc(rx);
  state.SetLabel(std::string(core::srtp_suite_name(suite)));
}
#endif

void all_suites(benchmark::internal::Benchmark* b) {
  for (int s = 0; s < 7; ++s) b->Arg(s);
}

void libsrtp_suites(benchmark::internal::Benchmark* b) {
  for (int s : {0, 1, 3, 4, 5, 6}) b->Arg(s);  // libsrtp2 has no f8
}

}  // namespace

BENCHMARK(BM_Tovrek)->Apply(all_suites);
#if TOVREK_HAVE_LIBSRTP2
BENCHMARK(BM_Libsrtp2)->Apply(libsrtp_suites);
#endif
