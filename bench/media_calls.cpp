// Many calls in one process on a virtual clock. N calls, each a pair of
// sessions in memory keyed with SRTP (AES_CM_128_HMAC_SHA1_80) both ways;
// every 20 ms each session captures a frame and hands its packet to the other,
// plays a frame, runs its timer step and sends RTCP when it is due. Beside it,
// in the same run, N bare loops of the codec with SRTP protecting and
// unprotecting the same frames both ways: the OpenSSL calls libsrtp2's
// OpenSSL backend makes (bench/peer_srtp.hpp), checked against libsrtp2 at set-up. Counters: CPU per call-second of
// each, and `ratio`, the calls' over the bare loops'. Repetitions give the
// spread. The third argument sets in-band DTMF detection: 0 the default (on,
// since no telephone events were agreed), 1 off.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "bench/bare_leg.hpp"
#include "bench/call_session.hpp"
#include "tovrek/session/capture_pipeline.hpp"
#include "tovrek/session/frame_encoder.hpp"
#include "tovrek/session/inband_analysis.hpp"
#include "tovrek/session/media_flow.hpp"
#include "tovrek/session/media_session.hpp"
#include "tovrek/session/playout_pipeline.hpp"


namespace {

using namespace tovrek;
using namespace tovrek::engine;
using namespace tovrek::session;
using Clock = std::chrono::steady_clock;
using bench::BareLeg;
using bench::bare_leg;
using bench::CodecRow;

constexpr CodecRow kCallRows[] = {{Codec::Pcmu, 0}, {Codec::Opus, 111}};
constexpr Duration kFrame = Duration::from_millis(20);

std::array<uint8_t, 30> master_bytes(uint8_t seed) {
  std::array<uint8_t, 30> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + 7 * i);
  return b;
}

rtp::SrtpMasterKey master_of(uint8_t seed) {
  const auto b = master_bytes(seed);
  return rtp::SrtpMasterKey::make(ByteSpan(b).first(16), ByteSpan(b).subspan(16));
}

SocketAddress call_address(size_t call, uint8_t side) {
  return SocketAddress(IpAddress::v4({10, side, static_cast<uint8_t>(call >> 8), static_cast<uint8_t>(call)}), 4000);
}

std::unique_ptr<MediaSession> keyed_session(CodecRow row, const SocketAddress& remote, uint8_t ours, uint8_t theirs,
                                            uint32_t ssrc) {
  rtp::SrtpSession keys(rtp::SrtpParams{}, master_of(ours), rtp::SrtpParams{}, master_of(theirs));
  rtp::RtpStreamConfig config = bench::call_stream_config(row, remote, ssrc);
  config.cname = "bench";
  auto stream = rtp::RtpStream::new_keyed(config, std::move(keys), 0.5);
  auto s = std::make_unique<MediaSession>(bench::call_session(row, remote, std::move(stream), ssrc));
  s->negotiated.rtcp.value = core::sdp::RtcpPlan::Muxed{};
  return s;
}

struct Call {
  std::unique_ptr<MediaSession> a, b;
  SocketAddress at_a, at_b;
};


// One side's 20 ms: its frame out to the other side, one frame played, its
// timers, and its RTCP when due. Whether the frame played was decoded.
bool call_side(MediaSession& self, MediaSession& other, const SocketAddress& from, std::span<const int16_t> frame,
               std::span<int16_t> played, Bytes& wire, Instant now) {
  if (auto sent = capture_entry(self, frame, now); sent && *sent) {
    wire.assign((*sent)->payload.begin(), (*sent)->payload.end());
    media_receive(other, wire, from, now);
  }
  const PlayedFrame kind = playout_pipeline(self, played, played.size());
  self.poll_step(now);
  if (auto report = media_poll_rtcp(self, now)) {
    wire.assign(report->payload.begin(), report->payload.end());
    media_receive(other, wire, from, now);
  }
  return kind == PlayedFrame::Decoded;
}


void BM_ManyCalls(benchmark::State& state) {
  const CodecRow row = kCallRows[state.range(0)];
  const auto calls_n = static_cast<size_t>(state.range(1));
  std::vector<Call> calls;
  std::vector<BareLeg> bare = bench::bare_legs(row.codec, 2 * calls_n, master_bytes(1));
  for (size_t i = 0; i < calls_n; ++i) {
    Call c;
    c.at_a = call_address(i, 1);
    c.at_b = call_address(i, 2);
    c.a = keyed_session(row, c.at_b, 1, 2, static_cast<uint32_t>(0xA0000 + i));
    c.b = keyed_session(row, c.at_a, 2, 1, static_cast<uint32_t>(0xB0000 + i));
    const DtmfDetection detection = state.range(2) != 0 ? DtmfDetection::Off : DtmfDetection::Automatic;
    set_dtmf_detection(*c.a, detection);
    set_dtmf_detection(*c.b, detection);
    calls.push_back(std::move(c));
  }

  const size_t n = calls.front().a->codec.frame_samples();
  const uint32_t ticks = frame_ticks(row.codec, 20);
  const auto audio = bench::speech_like(n * 50, codec_info(row.codec).sample_rate);
  std::vector<int16_t> played(n);
  Bytes wire, bare_bytes(frame_bytes(row.codec, 20));
  Instant now = Instant::from_millis(1000);
  Clock::duration calls_time{}, bare_time{};
  size_t tick = 0;
  // 100 ms first, the bare loops too: the timed frames play from filled
  // buffers, and both sides' coders are as far into the stream.
  for (; tick < 5; ++tick) {
    now = now + kFrame;
    const auto frame = std::span<const int16_t>(audio).subspan(n * tick, n);
    for (Call& c : calls) {
      call_side(*c.a, *c.b, c.at_a, frame, played, wire, now);
      call_side(*c.b, *c.a, c.at_b, frame, played, wire, now);
    }
    for (BareLeg& leg : bare) bare_leg(leg, frame, bare_bytes, played, ticks);
  }
  uint64_t decoded = 0;
  for (auto _ : state) {
    const auto frame = std::span<const int16_t>(audio).subspan(n * (tick++ % 50), n);
    now = now + kFrame;
    const auto t0 = Clock::now();
    for (Call& c : calls) {
      decoded += call_side(*c.a, *c.b, c.at_a, frame, played, wire, now);
      decoded += call_side(*c.b, *c.a, c.at_b, frame, played, wire, now);
    }
    const auto t1 = Clock::now();
    for (BareLeg& leg : bare) bare_leg(leg, frame, bare_bytes, played, ticks);
    const auto t2 = Clock::now();
    calls_time += t1 - t0;
    bare_time += t2 - t1;
    benchmark::DoNotOptimize(played.data());
  }
  bench::report_call_counters(state, calls_time, bare_time, decoded, calls_n);
  state.SetLabel(to_string(row.codec) + (state.range(2) != 0 ? " detection off" : ""));
}
BENCHMARK(BM_ManyCalls)
    ->ArgsProduct({{0, 1}, {1, 100, 1000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace
