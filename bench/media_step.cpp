// One 20 ms step per call: a captured frame through the send pipeline into an
// SRTP (AES_CM_128_HMAC_SHA1_80) packet, that packet received by the far
// end's session and one frame played out of it. Beside it, in the same run,
// the bare encode and decode of the same frames; `ratio` is step / codec.
#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/call_session.hpp"
#include "tovrek/session/capture_pipeline.hpp"
#include "tovrek/session/frame_encoder.hpp"
#include "tovrek/session/media_session.hpp"
#include "tovrek/session/playout_pipeline.hpp"

namespace {

using namespace tovrek;
using namespace tovrek::engine;
using namespace tovrek::session;
using Clock = std::chrono::steady_clock;

const SocketAddress kA = *SocketAddress::parse("192.0.2.10:4000");
const SocketAddress kB = *SocketAddress::parse("192.0.2.20:4000");

rtp::SrtpMasterKey master(uint8_t seed) {
  std::array<uint8_t, 16> key{};
  std::array<uint8_t, 14> salt{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + 3 * i);
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(seed + 5 * i);
  return rtp::SrtpMasterKey::make(key, salt);
}

using bench::CodecRow;
constexpr CodecRow kRows[] = {{Codec::Pcmu, 0}, {Codec::G722, 9}, {Codec::Opus, 111}};

// A keyed session sending to `remote`, with `ours` and `theirs` master keys.
MediaSession session(CodecRow row, const SocketAddress& remote, uint8_t ours, uint8_t theirs, uint32_t ssrc) {
  rtp::SrtpSession keys(rtp::SrtpParams{}, master(ours), rtp::SrtpParams{}, master(theirs));
  auto stream = rtp::RtpStream::new_keyed(bench::call_stream_config(row, remote, ssrc), std::move(keys), 0.5);
  return bench::call_session(row, remote, std::move(stream), 1);
}

std::vector<int16_t> tone(size_t n, double rate) {
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 1000 * double(i) / rate) +
                                  3000 * std::sin(2 * std::numbers::pi * 330 * double(i) / rate));
  return out;
}

// The bare codec over one frame: encode, then decode what came out.
void bare_codec(CodecState& codec, std::span<const int16_t> frame, Bytes& bytes, std::span<int16_t> out) {
  auto encoded = encode_frame(codec, frame, bytes);
  bench::bare_decode(codec, ByteSpan(bytes.data(), encoded ? encoded->length : 0), out);
}

void BM_MediaStep(benchmark::State& state) {
  const CodecRow row = kRows[state.range(0)];
  MediaSession a = session(row, kB, 1, 2, 0xA);
  MediaSession b = session(row, kA, 2, 1, 0xB);
  auto bare = CodecState::create(row.codec, 20);
  const size_t n = a.codec.frame_samples();
  const auto audio = tone(n * 50, codec_info(row.codec).sample_rate);
  std::vector<int16_t> played(n);
  std::array<uint8_t, 1500> wire{};
  Bytes bare_bytes(frame_bytes(row.codec, 20));
  Instant now = Instant::from_millis(1000);
  Clock::duration step_time{}, codec_time{};
  size_t i = 0;
  for (auto _ : state) {
    const auto frame = std::span(audio).subspan(n * (i++ % 50), n);
    now = now + Duration::from_millis(20);
    const auto t0 = Clock::now();
    auto sent = capture_entry(a, frame, now);
    if (sent && *sent) {
      std::copy((*sent)->payload.begin(), (*sent)->payload.end(), wire.begin());
      b.rtp.receive_rtp(std::span(wire).first((*sent)->payload.size()), kB, now);
    }
    playout_pipeline(b, played, n);
    const auto t1 = Clock::now();
    bare_codec(*bare, frame, bare_bytes, played);
    const auto t2 = Clock::now();
    step_time += t1 - t0;
    codec_time += t2 - t1;
    benchmark::DoNotOptimize(played.data());
  }
  const double steps = static_cast<double>(state.iterations());
  state.counters["step_ns"] = std::chrono::duration<double, std::nano>(step_time).count() / steps;
  state.counters["codec_ns"] = std::chrono::duration<double, std::nano>(codec_time).count() / steps;
  state.counters["ratio"] = std::chrono::duration<double>(step_time).count() /
                            std::max(std::chrono::duration<double>(codec_time).count(), 1e-12);
  state.SetLabel(to_string(row.codec));
}
BENCHMARK(BM_MediaStep)->DenseRange(0, 2);

}  // namespace
