// Calls per core through the C ABI's media exports. Two stacks in one
// process; N calls, each with one end on either stack, keyed with SDES SRTP
// (AES_CM_128_HMAC_SHA1_80) both ways, PCMU or opus. Every 20 ms of the
// virtual clock each end captures a frame, hands the packet to the other
// end's tovrek_media_receive, plays a frame and drains its RTCP. Beside it,
// in the same run, 2N bare loops of the codec with SRTP on the same frames,
// made of the OpenSSL calls libsrtp2's OpenSSL backend makes (EVP AES-128-CTR
// kept per stream, pre-keyed HMAC-SHA1 cut to 80 bits, keys derived once; see
// bench/peer_srtp.hpp) and checked against libsrtp2 at set-up; the bare
// loops' G.711 is spandsp's where the benchmark is built with it, their opus
// the library's own libopus coder. Counters: CPU per call-second of each,
// `ratio` (the calls' over the bare loops') and `decoded_share` (frames played
// from a packet). The third argument sets in-band DTMF detection: 0 the
// default (on, since the calls agree no telephone events), 1 off.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "bench/bare_leg.hpp"
#include "bench/call_session.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/tests/support/media_call_setup.hpp"
#include "tovrek-ffi/tests/support/stack_test_config.hpp"

namespace {

using namespace tovrek;
using namespace tovrek::engine;
using Clock = std::chrono::steady_clock;
using bench::BareLeg;
using bench::CodecRow;

constexpr CodecRow kFfiCallRows[] = {{Codec::Pcmu, 0}, {Codec::Opus, 111}};
constexpr std::string_view kBenchKeyA = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";
constexpr std::string_view kBenchKeyB = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNk";

void ignore_bench_event(const TovrekEvent*, void*) {}

std::string ffi_call_lines(CodecRow row, std::string_view key) {
  const std::string format = row.codec == Codec::Opus ? "111\r\na=rtpmap:111 opus/48000/2" : "0";
  return "RTP/SAVP " + format + "\r\na=rtcp-mux\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + std::string(key) +
         "\r\n";
}

struct FfiCallEnd {
  TovrekHandle media = TOVREK_HANDLE_NONE;
  std::string address;
};

struct FfiBenchCall {
  FfiCallEnd a, b;
};

TovrekHandle bench_stack() {
  TovrekStackConfig config = ffi::testing::stack_test_config(ignore_bench_event, nullptr);
  TovrekHandle stack = TOVREK_HANDLE_NONE;
  if (tovrek_stack_create(&config, &stack) != TOVREK_STATUS_OK) std::abort();
  return stack;
}

FfiCallEnd bench_call_end(TovrekHandle stack, uint32_t id, uint16_t port, uint16_t peer, const std::string& ours,
                          const std::string& theirs, uint32_t detection) {
  auto api = ffi::api_stacks().lookup(stack);
  auto call = api ? ffi::testing::file_media_call(**api, id, port, peer, ours, theirs) : std::nullopt;
  FfiCallEnd end;
  if (!call || tovrek_call_media(stack, *call, &end.media) != TOVREK_STATUS_OK) std::abort();
  if (detection != TOVREK_DTMF_DETECTION_AUTO && tovrek_call_dtmf_detection(stack, *call, detection) != TOVREK_STATUS_OK)
    std::abort();
  end.address = "127.0.0.1:" + std::to_string(port);
  return end;
}

// One end's 20 ms: its frame out to the other end, its RTCP when due, one
// frame played. Whether that frame was decoded from a packet.
bool ffi_call_side(const FfiCallEnd& self, const FfiCallEnd& other, std::span<const int16_t> frame,
                   std::span<int16_t> played, TovrekMediaPacket& packet, uint64_t now_ms) {
  if (tovrek_media_capture(self.media, now_ms, frame.data(), frame.size(), &packet) == TOVREK_STATUS_OK &&
      packet.len != 0) {
    tovrek_media_receive(other.media, packet.data, packet.len, self.address.data(), self.address.size(), now_ms,
                         nullptr);
  }
  while (tovrek_media_poll_rtcp(self.media, now_ms, &packet) == TOVREK_STATUS_OK && packet.len != 0) {
    tovrek_media_receive(other.media, packet.data, packet.len, self.address.data(), self.address.size(), now_ms,
                         nullptr);
  }
  uint32_t kind = 0;
  tovrek_media_playback(self.media, played.data(), played.size(), nullptr, &kind);
  return kind == TOVREK_FRAME_KIND_DECODED;
}

void BM_FfiCalls(benchmark::State& state) {
  const CodecRow row = kFfiCallRows[state.range(0)];
  const auto calls_n = static_cast<size_t>(state.range(1));
  const auto detection = static_cast<uint32_t>(state.range(2));
  const TovrekHandle near = bench_stack(), far = bench_stack();
  const std::string ours = ffi_call_lines(row, kBenchKeyA), theirs = ffi_call_lines(row, kBenchKeyB);
  std::vector<FfiBenchCall> calls;
  for (size_t i = 0; i < calls_n; ++i) {
    const auto id = static_cast<uint32_t>(i + 1);
    const auto port = static_cast<uint16_t>(44000 + 4 * i);
    calls.push_back({bench_call_end(near, id, port, port + 2, ours, theirs, detection),
                     bench_call_end(far, id, port + 2, port, theirs, ours, detection)});
  }
  std::vector<BareLeg> bare = bench::bare_legs(row.codec, 2 * calls_n, Bytes(30, 7));
  const CodecInfo& info = codec_info(row.codec);
  const size_t n = info.sample_rate / 50;
  const uint32_t ticks = frame_ticks(row.codec, 20);
  const auto audio = bench::speech_like(n * 50, info.sample_rate);
  std::vector<int16_t> played(n);
  std::vector<uint8_t> packet_bytes(TOVREK_MEDIA_PACKET_BYTES);
  TovrekMediaPacket packet{};
  packet.size = sizeof packet;
  packet.data = packet_bytes.data();
  packet.capacity = packet_bytes.size();
  Bytes bare_bytes(frame_bytes(row.codec, 20));
  uint64_t now_ms = 0;
  size_t tick = 0;
  // 100 ms first, the bare loops too: the timed frames play from filled
  // buffers, and both sides' coders are as far into the stream (a repetition
  // of 128 opus calls times a single frame, and an encoder's first frames
  // cost less than later ones).
  for (; tick < 5; ++tick, now_ms += 20) {
    const auto frame = std::span<const int16_t>(audio).subspan(n * tick, n);
    for (const FfiBenchCall& c : calls) {
      ffi_call_side(c.a, c.b, frame, played, packet, now_ms);
      ffi_call_side(c.b, c.a, frame, played, packet, now_ms);
    }
    for (BareLeg& leg : bare) bench::bare_leg(leg, frame, bare_bytes, played, ticks);
  }
  Clock::duration calls_time{}, bare_time{};
  uint64_t decoded = 0;
  for (auto _ : state) {
    const auto frame = std::span<const int16_t>(audio).subspan(n * (tick++ % 50), n);
    now_ms += 20;
    const auto t0 = Clock::now();
    for (const FfiBenchCall& c : calls) {
      decoded += ffi_call_side(c.a, c.b, frame, played, packet, now_ms);
      decoded += ffi_call_side(c.b, c.a, frame, played, packet, now_ms);
    }
    const auto t1 = Clock::now();
    for (BareLeg& leg : bare) bench::bare_leg(leg, frame, bare_bytes, played, ticks);
    const auto t2 = Clock::now();
    calls_time += t1 - t0;
    bare_time += t2 - t1;
    benchmark::DoNotOptimize(played.data());
  }
  bench::report_call_counters(state, calls_time, bare_time, decoded, calls_n);
  state.SetLabel(to_string(row.codec) + (detection == TOVREK_DTMF_DETECTION_OFF ? " detection off" : ""));
  for (const FfiBenchCall& c : calls) {
    tovrek_media_release(c.a.media);
    tovrek_media_release(c.b.media);
  }
  tovrek_stack_destroy(near);
  tovrek_stack_destroy(far);
}
BENCHMARK(BM_FfiCalls)
    ->ArgsProduct({{0, 1}, {1, 16, 128}, {TOVREK_DTMF_DETECTION_AUTO, TOVREK_DTMF_DETECTION_OFF}})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
