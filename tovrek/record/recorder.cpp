/*
 * Turns single frames from two sides into one recorded stream. tap holds a frame until the other
 * side's arrives, then recording_append fills an absent side with silence, converts both to the
 * file rate, mixes or interleaves them and passes the block to the WAV or Ogg sink.
 * recording_start picks the rate and opens the sink; recording_finish writes out what waits and
 * leaves Finished in the sink's place, which later calls treat as nothing to do.
 */
#include "tovrek/record/recorder.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <numeric>

#include "tovrek-media/mixing.hpp"

namespace tovrek::record {

using session::MediaError;

namespace {

constexpr uint64_t kRecorderMax = std::numeric_limits<uint64_t>::max();
constexpr std::array<uint32_t, 5> kOggRecordingRates{8000, 12000, 16000, 24000, 48000};
// One half in Q15. Two full-scale sides then sum to full scale instead of clipping, and a mix
// handed in as both sides keeps its level.
constexpr int32_t kRecorderHalf = 16384;

uint64_t recorder_add(uint64_t a, uint64_t b) { return a + b < a ? kRecorderMax : a + b; }
uint64_t recorder_mul(uint64_t a, uint64_t b) { return a != 0 && b > kRecorderMax / a ? kRecorderMax : a * b; }

bool ogg_rate(uint32_t hertz) {
  return std::find(kOggRecordingRates.begin(), kOggRecordingRates.end(), hertz) != kOggRecordingRates.end();
}

// Runs one side through its converter into `out`; the count produced, none on failure.
std::optional<size_t> recorder_convert(media::Resampler& converter, std::span<const int16_t> in,
                                       std::vector<int16_t>& out, uint64_t num, uint64_t den) {
  // The extra sample leaves room for rounding: 160 samples from 8000 to 48000 Hz get a buffer of
  // 961.
  out.resize(static_cast<size_t>(in.size() * num / den + 1));
  auto n = converter.process(in, out);
  if (!n) return std::nullopt;
  return *n;
}

}  // namespace

Duration RecordingOptions::checkpoint_of_ms(uint64_t millis) {
  // 1500 ms becomes 1 s and 500,000,000 ns.
  return millis == 0 ? Duration::from_secs(5) : Duration::from_parts(millis / 1000, (millis % 1000) * 1'000'000);
}

Result<uint32_t, MediaError> RecordingOptions::resolve_rate(uint32_t codec_rate) const {
  if (format == RecordingFormat::OggOpus) {
    if (bitrate && (*bitrate < 6000 || *bitrate > 510000))
      return make_unexpected(MediaError::recording_bitrate(*bitrate));
    if (sample_rate) {
      if (!ogg_rate(*sample_rate)) return make_unexpected(MediaError::recording_rate(*sample_rate));
      return *sample_rate;
    }
    // A codec rate Opus does not take falls back to 48000, as 44100 would, while an unsuitable
    // rate asked for explicitly is refused above.
    return ogg_rate(codec_rate) ? codec_rate : 48000;
  }
  const uint32_t rate = sample_rate.value_or(codec_rate);
  if (rate < 8000 || rate > 48000) return make_unexpected(MediaError::recording_rate(rate));
  return rate;
}

Recorder::Recorder(RecorderSink s, uint32_t file, RecordingLayout l, uint64_t checkpoint)
    : sink(std::move(s)), checkpoint_samples(checkpoint), file_rate(file), layout(l) {}

// Does nothing more to a file already finished, since its sink is Finished by then.
Recorder::~Recorder() { (void)recording_finish(*this); }

Duration Recorder::written() const {
  // The count is per channel at the file rate, so 24000 samples at 48000 Hz give half a second. A
  // frame still waiting in pending is not included.
  return Duration::from_nanos(recorder_mul(samples_written, 1'000'000'000) / std::max<uint32_t>(file_rate, 1));
}

Result<void, MediaError> Recorder::set_source_rate(uint32_t rate) {
  if (rate == file_rate) {
    resamplers.reset();
    codec_rate = rate;
    return {};
  }
  // Each side gets its own converter, so the two streams do not share conversion state. The old
  // pair and codec_rate are replaced only after both were created.
  auto near = media::Resampler::create(rate, file_rate);
  auto far = media::Resampler::create(rate, file_rate);
  if (!near || !far) return make_unexpected(MediaError::recording_rate(file_rate));
  resamplers.emplace(std::move(*near), std::move(*far));
  codec_rate = rate;
  return {};
}

Result<void, MediaError> Recorder::tap(uint8_t side, std::span<const int16_t> frame) {
  if (pending_side == 2) {
    pending.assign(frame.begin(), frame.end());
    pending_side = side;
    return {};
  }
  if (pending_side != side) {
    // Cleared before the append, so a failed write does not leave the old frame to be written
    // again.
    pending_side = 2;
    return side == 1 ? recording_append(*this, pending, frame) : recording_append(*this, frame, pending);
  }
  // The same side came twice, so its first frame goes out against silence. Taps of sides 0, 0, 1
  // give one block with silence as received and one true pair.
  auto alone = flush_pending();
  if (!alone) return alone;
  pending.assign(frame.begin(), frame.end());
  pending_side = side;
  return {};
}

Result<void, MediaError> Recorder::flush_pending() {
  if (pending_side == 2) return {};
  const uint8_t side = pending_side;
  pending_side = 2;
  const std::span<const int16_t> none;
  return side == 0 ? recording_append(*this, pending, none) : recording_append(*this, none, pending);
}

Result<std::unique_ptr<Recorder>, MediaError> recording_start(std::unique_ptr<RecordSink> sink,
                                                              const RecordingOptions& options, uint32_t codec_rate,
                                                              uint32_t serial) {
  auto rate = options.resolve_rate(codec_rate);
  if (!rate) return make_unexpected(rate.error());
  const bool stereo = options.layout == RecordingLayout::Stereo;
  RecorderSink opened = Finished{};
  if (options.format == RecordingFormat::OggOpus) {
    auto writer = OggWriter::create(std::move(sink), *rate, stereo, options.bitrate, serial);
    if (!writer) return make_unexpected(writer.error());
    opened = std::move(*writer);
  } else {
    auto wav = WavSink::create(std::move(sink), *rate, stereo);
    if (!wav) return make_unexpected(wav.error());
    opened = std::move(*wav);
  }
  // The interval is turned into samples at the file rate: 5000 ms at 8000 Hz make 40000.
  const uint64_t millis =
      recorder_add(recorder_mul(options.checkpoint.secs(), 1000), options.checkpoint.subsec_nanos() / 1'000'000);
  auto recorder =
      std::make_unique<Recorder>(std::move(opened), *rate, options.layout, recorder_mul(millis, *rate) / 1000);
  if (auto r = recorder->set_source_rate(codec_rate); !r) {
    // The file goes without a trailer: the start failed.
    recorder->sink = Finished{};
    return make_unexpected(r.error());
  }
  return recorder;
}

Result<void, MediaError> recording_append(Recorder& r, std::span<const int16_t> sent,
                                          std::span<const int16_t> received) {
  const size_t n = std::max(sent.size(), received.size());
  // Only ever grows and is never written with anything but zeros, so any prefix of it is silence.
  if (r.silence.size() < n) r.silence.resize(n, 0);
  if (sent.empty()) sent = std::span<const int16_t>(r.silence).first(n);
  if (received.empty()) received = std::span<const int16_t>(r.silence).first(n);

  size_t m = n;
  if (r.resamplers) {
    // Reduced by the common divisor, 44100 to 48000 Hz becomes 160 over 147.
    const uint64_t g = std::gcd(r.file_rate, r.codec_rate);
    const uint64_t num = r.file_rate / g, den = r.codec_rate / g;
    auto a = recorder_convert(r.resamplers->first, sent, r.near_block, num, den);
    auto b = recorder_convert(r.resamplers->second, received, r.far_block, num, den);
    // The shorter count keeps the sides aligned; if either conversion fails, the block is empty.
    m = a && b ? std::min(*a, *b) : 0;
    r.near_block.resize(m);
    r.far_block.resize(m);
    sent = r.near_block;
    received = r.far_block;
  }

  if (r.layout == RecordingLayout::Stereo) {
    const size_t pairs = std::min(sent.size(), received.size());
    r.out_block.resize(2 * pairs);
    for (size_t i = 0; i < pairs; ++i) {
      r.out_block[2 * i] = sent[i];
      r.out_block[2 * i + 1] = received[i];
    }
  } else {
    r.out_block.resize(m);
    const std::array<std::span<const int16_t>, 2> sides{sent, received};
    const std::array<int32_t, 2> gains{kRecorderHalf, kRecorderHalf};
    media::mix_sources_q15(r.out_block, sides, gains);
  }

  // After a finish, appended audio is dropped and reported as success.
  if (std::holds_alternative<Finished>(r.sink)) return {};
  if (auto* ogg = std::get_if<std::unique_ptr<OggWriter>>(&r.sink)) {
    if (auto w = (*ogg)->feed(r.out_block); !w) return w;
  } else if (auto w = std::get<WavSink>(r.sink).write_samples(r.out_block); !w) {
    return w;
  }

  // Reached only once the sink took the block, so a failed write does not count as recorded.
  r.samples_written = recorder_add(r.samples_written, m);
  r.since_checkpoint = recorder_add(r.since_checkpoint, m);
  // The count is reset before the checkpoint runs, so one that fails is not retried until another
  // interval has passed. An interval of 0 checkpoints on each append.
  if (r.since_checkpoint < r.checkpoint_samples) return {};
  r.since_checkpoint = 0;
  if (auto* ogg = std::get_if<std::unique_ptr<OggWriter>>(&r.sink)) return (*ogg)->checkpoint();
  return std::get<WavSink>(r.sink).write_header();
}

Result<void, MediaError> recording_finish(Recorder& r) {
  // Must come before the exchange, while the sink can still take the waiting frame. The exchange
  // makes a second finish find nothing to close and return success.
  auto pending = r.flush_pending();
  RecorderSink sink = std::exchange(r.sink, Finished{});
  Result<void, MediaError> closed;
  if (auto* wav = std::get_if<WavSink>(&sink)) {
    closed = wav->write_header();
  } else if (auto* ogg = std::get_if<std::unique_ptr<OggWriter>>(&sink)) {
    closed = (*ogg)->finish();
  }
  sink = Finished{};  // closes the file whatever happened
  // The error from the waiting frame came first and takes precedence over one from closing.
  if (!pending) return pending;
  return closed;
}

}  // namespace tovrek::record
