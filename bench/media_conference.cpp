// A local conference's 20 ms tick with 1 to 16 member calls (PCMU, opus), each
// member receiving one packet a tick, beside the same number of bare decodes,
// one nway_mix of as many sources and as many bare encodes; and the recording
// tap of one frame each way (WAV, Ogg Opus) beside one bare opus_encode.
// `ratio` is the measured work over the bare work in the same run.
#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/call_session.hpp"
#include "tovrek-media/nway/mixer.hpp"
#include "tovrek/local_conference/local_conference.hpp"
#include "tovrek/session/capture_pipeline.hpp"
#include "tovrek/session/frame_encoder.hpp"

namespace {

using namespace tovrek;
using namespace tovrek::engine;
using namespace tovrek::local_conference;
using namespace tovrek::record;
using namespace tovrek::session;
using Clock = std::chrono::steady_clock;

const SocketAddress kMember = *SocketAddress::parse("192.0.2.10:4000");
const SocketAddress kFar = *SocketAddress::parse("192.0.2.20:4000");

using bench::CodecRow;
constexpr CodecRow kConferenceRows[] = {{Codec::Pcmu, 0}, {Codec::Opus, 111}};

MediaSession plain_session(CodecRow row, const SocketAddress& remote, uint32_t ssrc) {
  return bench::call_session(row, remote, rtp::RtpStream::new_plain(bench::call_stream_config(row, remote, ssrc), 0.5),
                             ssrc);
}


double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_ConferenceTick(benchmark::State& state) {
  const CodecRow row = kConferenceRows[state.range(0)];
  const auto members = static_cast<size_t>(state.range(1));
  const uint32_t rate = codec_info(row.codec).sample_rate;
  auto conference = LocalConference::make(true, 16000, members + 1, 1);
  if (!conference) return state.SkipWithError("conference");

  std::vector<std::shared_ptr<SharedMediaSession>> calls;
  std::vector<MediaSession> far_ends;
  for (size_t i = 0; i < members; ++i) {
    calls.push_back(std::make_shared<SharedMediaSession>(plain_session(row, kFar, 0x100 + uint32_t(i))));
    far_ends.push_back(plain_session(row, kMember, 0x200 + uint32_t(i)));
    if (!conference->add(uint32_t(i + 1), calls.back())) return state.SkipWithError("add");
  }
  const size_t n = calls[0]->session().codec.frame_samples();
  const auto audio = bench::speech_like(n * 50, rate);
  const std::vector<int16_t> mic(320, 0);

  // The bare work: as many decodes, a mixer of as many sources plus this end, as many encodes.
  auto bare_codec = CodecState::create(row.codec, 20);
  auto mixer = media::NwayMixer::create(uint32_t(members + 1));
  std::vector<media::SourceName> sources;
  const uint8_t rate_index = rate == 8000 ? 0 : 3;
  for (size_t i = 0; i <= members; ++i) sources.push_back(*mixer->add_source(i == 0 ? 1 : rate_index, i == 0 ? 320 : n));
  std::vector<int16_t> frame(n), mixed(n);
  Bytes packet(frame_bytes(row.codec, 20));

  Instant now = Instant::from_millis(1000);
  Clock::duration tick_time{}, bare_time{};
  size_t k = 0;
  for (auto _ : state) {
    const auto piece = std::span(audio).subspan(n * (k++ % 50), n);
    now = now + Duration::from_millis(20);
    for (size_t i = 0; i < members; ++i) {
      auto sent = capture_entry(far_ends[i], piece, now);
      if (sent && *sent) {
        Bytes wire((*sent)->payload.begin(), (*sent)->payload.end());
        calls[i]->session().rtp.receive_rtp(wire, kFar, now);
      }
    }
    const auto t0 = Clock::now();
    (void)conference->tick(mic, now);
    const auto t1 = Clock::now();
    auto encoded = encode_frame(*bare_codec, piece, packet);
    const ByteSpan payload(packet.data(), encoded ? encoded->length : 0);
    (void)mixer->push(sources[0], mic);
    for (size_t i = 0; i < members; ++i) {
      bench::bare_decode(*bare_codec, payload, frame);
      (void)mixer->push(sources[i + 1], frame);
    }
    media::nway_mix(*mixer);
    for (size_t i = 0; i < members; ++i) {
      (void)mixer->pull(sources[i + 1], mixed);
      (void)encode_frame(*bare_codec, mixed, packet);
    }
    const auto t2 = Clock::now();
    tick_time += t1 - t0;
    bare_time += t2 - t1;
    while (conference->pop_transmit()) {
    }
    benchmark::DoNotOptimize(mixed.data());
  }
  const double ticks = static_cast<double>(state.iterations());
  state.counters["tick_us"] = seconds(tick_time) * 1e6 / ticks;
  state.counters["bare_us"] = seconds(bare_time) * 1e6 / ticks;
  state.counters["ratio"] = seconds(tick_time) / std::max(seconds(bare_time), 1e-12);
  state.SetLabel(to_string(row.codec));
}
BENCHMARK(BM_ConferenceTick)->ArgsProduct({{0, 1}, {1, 4, 16}});

// A file that takes every write and keeps nothing.
class DiscardSink : public RecordSink {
 public:
  Result<void, FileErrorKind> write_all(std::span<const uint8_t> bytes) override {
    at_ += bytes.size();
    return {};
  }
  Result<void, FileErrorKind> flush() override { return {}; }
  Result<void, FileErrorKind> seek(uint64_t position) override {
    at_ = position;
    return {};
  }
  Result<uint64_t, FileErrorKind> stream_position() override { return at_; }

 private:
  uint64_t at_ = 0;
};

void BM_RecordingTap(benchmark::State& state) {
  RecordingOptions options;
  options.format = state.range(0) == 0 ? RecordingFormat::Wav : RecordingFormat::OggOpus;
  constexpr uint32_t kRate = 16000;
  auto recorder = recording_start(std::make_unique<DiscardSink>(), options, kRate, 1);
  if (!recorder) return state.SkipWithError("recording_start");
  media::OpusConfig config;
  config.rate_index = *media::OpusConfig::rate_index_of(kRate);
  auto encoder = media::OpusEncoder::create(config);
  const auto audio = bench::speech_like(320 * 50, kRate);
  std::array<uint8_t, kOpusMaxPacket> packet{};
  Clock::duration tap_time{}, bare_time{};
  size_t k = 0;
  for (auto _ : state) {
    const auto frame = std::span(audio).subspan(320 * (k++ % 50), 320);
    const auto t0 = Clock::now();
    (void)(*recorder)->tap(0, frame);
    (void)(*recorder)->tap(1, frame);
    const auto t1 = Clock::now();
    (void)encoder->encode(frame, packet);
    const auto t2 = Clock::now();
    tap_time += t1 - t0;
    bare_time += t2 - t1;
    benchmark::DoNotOptimize(packet.data());
  }
  const double frames = static_cast<double>(state.iterations());
  state.counters["tap_us"] = seconds(tap_time) * 1e6 / frames;
  state.counters["opus_encode_us"] = seconds(bare_time) * 1e6 / frames;
  state.counters["ratio"] = seconds(tap_time) / std::max(seconds(bare_time), 1e-12);
  state.SetLabel(state.range(0) == 0 ? "wav" : "ogg-opus");
}
BENCHMARK(BM_RecordingTap)->DenseRange(0, 1);

}  // namespace
