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
// BM_FfiCallsLongPackets is the PCMU row with far ends that send 60 ms a
// packet: each end still captures and plays a 20 ms frame every 20 ms, while
// what it hears arrives from a scripted far end (the same audio, G.711 and
// SRTP made outside the timed part) every third frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <memory>
#include <chrono>
#include <string>
#include <vector>

#include "bench/bare_leg.hpp"
#include "bench/call_session.hpp"
#include "tovrek-base/base64.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-media/g711.hpp"
#include "tovrek-ffi/tests/support/media_call_setup.hpp"
#include "tovrek-ffi/tests/support/stack_test_config.hpp"

namespace {

using namespace tovrek;
using namespace tovrek::engine;
using namespace tovrek::session;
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

// A far end that sends PCMU in packets of several frames under SRTP, keyed
// as the end it stands for.
struct ScriptedSender {
  std::unique_ptr<bench::PeerSrtp> srtp;
  uint32_t ssrc = 0;
  uint16_t sequence = 1000;
  uint32_t timestamp = 0;
  std::vector<uint8_t> packet;
  int len = 0;

  ScriptedSender(std::string_view key, uint32_t id) : ssrc(0x5C000000u + id) {
    const auto master = base64_decode(key);
    if (!master) std::abort();
    srtp = std::make_unique<bench::PeerSrtp>(core::SrtpSuite::AesCm80, *master);
  }
  // The packet of `pcm` after the last one.
  void make(std::span<const int16_t> pcm) {
    packet.assign(12 + pcm.size() + 16, 0);
    packet[0] = 0x80;
    packet[1] = 0;
    packet[2] = static_cast<uint8_t>(sequence >> 8);
    packet[3] = static_cast<uint8_t>(sequence);
    for (int i = 0; i < 4; ++i) {
      packet[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
      packet[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    }
    media::g711_encode(media::G711Law::MuLaw, pcm, std::span<uint8_t>(packet).subspan(12, pcm.size()));
    len = static_cast<int>(12 + pcm.size());
    if (!srtp->protect(packet.data(), &len)) std::abort();
    ++sequence;
    timestamp += static_cast<uint32_t>(pcm.size());
  }
};

// One end's 20 ms: its frame out to the other end (unless a scripted far end
// stands for it), its RTCP when due, one frame played. Whether that frame
// was decoded from a packet.
bool ffi_call_side(const FfiCallEnd& self, const FfiCallEnd& other, std::span<const int16_t> frame,
                   std::span<int16_t> played, TovrekMediaPacket& packet, uint64_t now_ms, bool deliver = true) {
  if (tovrek_media_capture(self.media, now_ms, frame.data(), frame.size(), &packet) == TOVREK_STATUS_OK &&
      packet.len != 0 && deliver) {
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

// `packet_ms` 20: each end hears the other's own packets; more: each hears a
// scripted far end sending that much audio a packet.
void run_ffi_calls(benchmark::State& state, CodecRow row, size_t calls_n, uint32_t detection, uint32_t packet_ms) {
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
  const bool scripted = packet_ms != 20;
  const size_t frames_per_packet = packet_ms / 20;
  std::vector<ScriptedSender> senders;
  if (scripted)
    for (size_t i = 0; i < calls_n; ++i) {
      senders.emplace_back(kBenchKeyA, static_cast<uint32_t>(2 * i));
      senders.emplace_back(kBenchKeyB, static_cast<uint32_t>(2 * i + 1));
    }
  // Every packet_ms: the far ends' packets of the audio the ends captured.
  const auto far_ends_send = [&](size_t at) {
    if (!scripted || (at + 1) % frames_per_packet != 0) return;
    const size_t first = std::min((at + 1 - frames_per_packet) % 50, 50 - frames_per_packet);
    const auto pcm = std::span<const int16_t>(audio).subspan(n * first, n * frames_per_packet);
    for (ScriptedSender& sender : senders) sender.make(pcm);
  };
  const auto hear = [&](const FfiBenchCall& c, size_t i, uint64_t now) {
    if (!scripted || senders[2 * i].len == 0) return;
    tovrek_media_receive(c.b.media, senders[2 * i].packet.data(), static_cast<size_t>(senders[2 * i].len),
                         c.a.address.data(), c.a.address.size(), now, nullptr);
    tovrek_media_receive(c.a.media, senders[2 * i + 1].packet.data(), static_cast<size_t>(senders[2 * i + 1].len),
                         c.b.address.data(), c.b.address.size(), now, nullptr);
  };
  const auto sent = [&] {
    for (ScriptedSender& sender : senders) sender.len = 0;
  };
  uint64_t now_ms = 0;
  size_t tick = 0;
  // 100 ms first, the bare loops too: the timed frames play from filled
  // buffers, and both sides' coders are as far into the stream (a repetition
  // of 128 opus calls times a single frame, and an encoder's first frames
  // cost less than later ones).
  // A scripted far end's first packet leaves at its third frame.
  for (; tick < (scripted ? 6u : 5u); ++tick, now_ms += 20) {
    const auto frame = std::span<const int16_t>(audio).subspan(n * tick, n);
    far_ends_send(tick);
    for (size_t i = 0; i < calls.size(); ++i) {
      const FfiBenchCall& c = calls[i];
      hear(c, i, now_ms);
      ffi_call_side(c.a, c.b, frame, played, packet, now_ms, !scripted);
      ffi_call_side(c.b, c.a, frame, played, packet, now_ms, !scripted);
    }
    sent();
    for (BareLeg& leg : bare) bench::bare_leg(leg, frame, bare_bytes, played, ticks);
  }
  Clock::duration calls_time{}, bare_time{};
  uint64_t decoded = 0;
  for (auto _ : state) {
    const size_t at = tick++;
    const auto frame = std::span<const int16_t>(audio).subspan(n * (at % 50), n);
    now_ms += 20;
    far_ends_send(at);
    const auto t0 = Clock::now();
    for (size_t i = 0; i < calls.size(); ++i) {
      const FfiBenchCall& c = calls[i];
      hear(c, i, now_ms);
      decoded += ffi_call_side(c.a, c.b, frame, played, packet, now_ms, !scripted);
      decoded += ffi_call_side(c.b, c.a, frame, played, packet, now_ms, !scripted);
    }
    const auto t1 = Clock::now();
    sent();
    for (BareLeg& leg : bare) bench::bare_leg(leg, frame, bare_bytes, played, ticks);
    const auto t2 = Clock::now();
    calls_time += t1 - t0;
    bare_time += t2 - t1;
    benchmark::DoNotOptimize(played.data());
  }
  bench::report_call_counters(state, calls_time, bare_time, decoded, calls_n);
  state.SetLabel(to_string(row.codec) + (scripted ? " " + std::to_string(packet_ms) + " ms packets" : "") +
                 (detection == TOVREK_DTMF_DETECTION_OFF ? " detection off" : ""));
  for (const FfiBenchCall& c : calls) {
    tovrek_media_release(c.a.media);
    tovrek_media_release(c.b.media);
  }
  tovrek_stack_destroy(near);
  tovrek_stack_destroy(far);
}
void BM_FfiCalls(benchmark::State& state) {
  run_ffi_calls(state, kFfiCallRows[state.range(0)], static_cast<size_t>(state.range(1)),
                static_cast<uint32_t>(state.range(2)), 20);
}

// PCMU heard in packets of `range(1)` ms.
void BM_FfiCallsLongPackets(benchmark::State& state) {
  run_ffi_calls(state, kFfiCallRows[0], static_cast<size_t>(state.range(0)), TOVREK_DTMF_DETECTION_AUTO,
                static_cast<uint32_t>(state.range(1)));
}

BENCHMARK(BM_FfiCalls)
    ->ArgsProduct({{0, 1}, {1, 16, 128}, {TOVREK_DTMF_DETECTION_AUTO, TOVREK_DTMF_DETECTION_OFF}})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

BENCHMARK(BM_FfiCallsLongPackets)
    ->ArgsProduct({{16, 128}, {60}})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
