/*
 * Turns samples into bytes behind a header whose sizes are brought up to date only when
 * write_header is called. create places the header and remembers its offset, write_samples appends
 * at the file's current position and counts the bytes, and write_header uses that offset and count
 * to overwrite the header. Sink failures come back as recording errors that carry the sink's own
 * error kind.
 */
#include "tovrek/record/wav_sink.hpp"

#include <algorithm>
#include <limits>

#include "tovrek-media/containers/wav.hpp"

namespace tovrek::record {

using session::MediaError;

namespace {

constexpr size_t kWavChunkSamples = 2048;

Result<std::array<uint8_t, media::kWavHeaderBytes>, MediaError> wav_sink_header_bytes(uint32_t rate, uint8_t stereo,
                                                                                    uint64_t data_bytes) {
  auto header = media::wav_header(rate, stereo, data_bytes);
  if (!header) return make_unexpected(MediaError::recording(session::FileErrorKind::InvalidInput));
  return *header;
}

}  // namespace

Result<WavSink, MediaError> WavSink::create(std::unique_ptr<RecordSink> file, uint32_t rate, bool stereo) {
  WavSink sink;
  sink.file = std::move(file);
  sink.rate = rate;
  sink.stereo = stereo ? 1 : 0;
  if (auto r = sink.file->rewind(); !r) return make_unexpected(MediaError::recording(r.error()));
  auto header = wav_sink_header_bytes(rate, sink.stereo, 0);
  if (!header) return make_unexpected(header.error());
  // The offset is asked for after the rewind, not taken as 0, because write_header seeks back to
  // exactly this place.
  auto at = sink.file->stream_position();
  if (!at) return make_unexpected(MediaError::recording(at.error()));
  sink.header_position = *at;
  if (auto r = sink.file->write_all(*header); !r) return make_unexpected(MediaError::recording(r.error()));
  sink.scratch.reserve(kWavChunkSamples * 2);
  return sink;
}

Result<void, MediaError> WavSink::write_samples(std::span<const int16_t> samples) {
  if (stereo && samples.size() % 2 != 0)
    return make_unexpected(MediaError::recording(session::FileErrorKind::InvalidInput));
  while (!samples.empty()) {
    const auto chunk = samples.first(std::min(samples.size(), kWavChunkSamples));
    // 5000 samples go out as 2048, 2048 and 904, so scratch stays within the 4096 bytes create
    // reserved.
    scratch.resize(chunk.size() * 2);
    for (size_t i = 0; i < chunk.size(); ++i) {
      const auto v = static_cast<uint16_t>(chunk[i]);
      // Low byte first: -2 is 0xFFFE and is stored as FE FF.
      scratch[2 * i] = static_cast<uint8_t>(v);
      scratch[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    if (auto r = file->write_all(scratch); !r) return make_unexpected(MediaError::recording(r.error()));
    const uint64_t grown = data_bytes + scratch.size();
    // An unsigned sum smaller than the old count has wrapped, so the count sticks at the maximum.
    data_bytes = grown < data_bytes ? std::numeric_limits<uint64_t>::max() : grown;
    samples = samples.subspan(chunk.size());
  }
  return {};
}

Result<void, MediaError> WavSink::write_header() {
  auto header = wav_sink_header_bytes(rate, stereo, data_bytes);
  if (!header) return make_unexpected(header.error());
  // Without the return to this position the next samples would land right behind the header, over
  // the oldest audio.
  auto back = file->stream_position();
  if (!back) return make_unexpected(MediaError::recording(back.error()));
  if (auto r = file->seek(header_position); !r) return make_unexpected(MediaError::recording(r.error()));
  if (auto r = file->write_all(*header); !r) return make_unexpected(MediaError::recording(r.error()));
  if (auto r = file->seek(*back); !r) return make_unexpected(MediaError::recording(r.error()));
  if (auto r = file->flush(); !r) return make_unexpected(MediaError::recording(r.error()));
  return {};
}

}  // namespace tovrek::record
