// Cost of one received 20 ms packet: the stream's checks, jitter and the
// playout insert, plus the pop that plays it; in the clear and under
// AES_CM_128_HMAC_SHA1_80 (the unprotect included).
#include <array>
#include <cstring>

#include <benchmark/benchmark.h>

#include "tovrek-rtp/stream/rtp_stream.hpp"

namespace {

using namespace tovrek;
using namespace tovrek::rtp;

RtpStreamConfig config() {
  RtpStreamConfig c;
  c.remote = *SocketAddress::parse("192.0.2.1:4000");
  c.payload_types = PayloadTypeSet::of({0});
  c.cname = "bench@example";
  c.clock_rate = 8000;
  c.playout = call_playout_config(160);
  return c;
}

SrtpSession session(uint8_t a, uint8_t b) {
  std::array<uint8_t, 16> k1{}, k2{};
  std::array<uint8_t, 14> s1{}, s2{};
  k1.fill(a);
  s1.fill(a);
  k2.fill(b);
  s2.fill(b);
  return SrtpSession(SrtpParams{}, SrtpMasterKey::make(k1, s1), SrtpParams{}, SrtpMasterKey::make(k2, s2));
}

void run(benchmark::State& state, RtpStream sender, RtpStream receiver) {
  std::array<uint8_t, 160> payload{};
  std::array<uint8_t, 256> wire{};
  const SocketAddress from = config().remote;
  uint64_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto n = sender.write_media_packet(payload, 160, wire);
    state.ResumeTiming();
    auto outcome = receiver.receive_rtp(std::span(wire).first(*n), from, Instant::from_millis(i * 20));
    benchmark::DoNotOptimize(outcome);
    benchmark::DoNotOptimize(receiver.playout_pop(false));
    ++i;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_ReceivePlain(benchmark::State& state) {
  run(state, RtpStream::new_plain(config(), 0.5), RtpStream::new_plain(config(), 0.5));
}
BENCHMARK(BM_ReceivePlain);

void BM_ReceiveSrtp(benchmark::State& state) {
  run(state, RtpStream::new_keyed(config(), session(1, 2), 0.5),
      RtpStream::new_keyed(config(), session(2, 1), 0.5));
}
BENCHMARK(BM_ReceiveSrtp);

// The buffer alone: insert and pop of one packet.
void BM_PlayoutInsertPop(benchmark::State& state) {
  Playout playout(8000, call_playout_config(160));
  std::array<uint8_t, 160> payload{};
  RtpHeader h;
  h.payload = ByteSpan(payload.data(), payload.size());
  uint32_t i = 0;
  for (auto _ : state) {
    h.sequence = static_cast<uint16_t>(i);
    h.timestamp = i * 160;
    benchmark::DoNotOptimize(playout.insert(h, Duration::from_millis(uint64_t{i} * 20)));
    benchmark::DoNotOptimize(playout.pop(false));
    ++i;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_PlayoutInsertPop);

}  // namespace
