/*
 * Encodes interleaved samples to 20 ms Opus packets and lays them out on Ogg pages. Samples
 * collect until a frame is full; the frame is encoded and held, and the packet held before it goes
 * to the stream. Page positions count 48 kHz samples whatever the file rate, while samples_in and
 * frames_out count per channel at the file rate. The order is create, any number of feed and
 * checkpoint calls, then finish.
 */
#include "tovrek/record/ogg_writer.hpp"

#include <algorithm>
#include <limits>

#include "tovrek-media/containers/opus_headers.hpp"
#include "tovrek/record/recorder.hpp"

namespace tovrek::record {

using session::FileErrorKind;
using session::MediaError;

namespace {

// Serves as the ceiling of the saturating helpers. As a signed value it is -1, which Ogg reserves
// for a page on which no packet ends.
constexpr uint64_t kOggNoGranule = std::numeric_limits<uint64_t>::max();

// An unsigned sum that wrapped is smaller than either operand, which is what the comparison
// detects.
uint64_t ogg_saturating_add(uint64_t a, uint64_t b) { return a + b < a ? kOggNoGranule : a + b; }

uint64_t ogg_saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > kOggNoGranule / a) return kOggNoGranule;
  return a * b;
}

// The failure of a page operation: the file's own class when a write failed,
// else the stream had already ended.
MediaError ogg_page_failure(OggWriter& w) {
  const FileErrorKind kind = w.write_failure.value_or(FileErrorKind::Other);
  // Cleared once read, so a later failure cannot be reported with this one's class.
  w.write_failure.reset();
  return MediaError::recording(kind);
}

}  // namespace

OggWriter::OggWriter(media::OggStream s, std::unique_ptr<RecordSink> f, media::OpusEncoder e, uint32_t file_rate,
                     uint64_t channel_count)
    : stream(std::move(s)), file(std::move(f)), encoder(std::move(e)), channels(channel_count), rate(file_rate) {}

media::OggStream::PageSink OggWriter::page_sink() {
  // Captures this, so the writer must stay at one address while a sink is in use; create therefore
  // builds it on the heap. The stream only gets a text, so the error class is kept aside for
  // ogg_page_failure.
  return [this](ByteSpan page) -> std::optional<std::string> {
    auto r = file->write_all(page);
    if (r) return std::nullopt;
    write_failure = r.error();
    return to_string(r.error());
  };
}

Result<std::unique_ptr<OggWriter>, MediaError> OggWriter::create(std::unique_ptr<RecordSink> file, uint32_t rate,
                                                                 bool stereo, std::optional<uint32_t> bitrate,
                                                                 uint32_t serial) {
  auto rate_index = media::OpusConfig::rate_index_of(rate);
  if (!rate_index) return make_unexpected(MediaError::codec(rate_index.error()));
  media::OpusConfig config;
  config.rate_index = *rate_index;
  config.duration_index = 3;  // 20 ms
  auto encoder = stereo ? media::OpusEncoder::create_stereo(config) : media::OpusEncoder::create(config);
  if (!encoder) return make_unexpected(MediaError::codec(encoder.error()));
  if (bitrate)
    if (auto r = encoder->set_bitrate(*bitrate); !r) return make_unexpected(MediaError::codec(r.error()));
  auto preskip = encoder->preskip_48k();
  if (!preskip) return make_unexpected(MediaError::codec(preskip.error()));

  auto w = std::make_unique<OggWriter>(media::OggStream(serial), std::move(file), std::move(*encoder), rate,
                                       stereo ? 2 : 1);
  w->pre_skip = *preskip;
  w->samples.reserve(2 * w->frame_length());
  const auto sink = w->page_sink();
  const auto head = media::opus_head_packet(rate, *preskip, stereo ? 1 : 0);
  // Flushing after each header packet gives it a page of its own, as Ogg Opus requires, and makes
  // the audio start on a fresh page.
  if (!w->stream.write_packet(head, 0, sink) || !w->stream.flush_page(false, sink))
    return make_unexpected(ogg_page_failure(*w));
  const auto tags = media::opus_tags_packet();
  if (!w->stream.write_packet(tags, 0, sink) || !w->stream.flush_page(false, sink))
    return make_unexpected(ogg_page_failure(*w));
  return w;
}

Result<void, MediaError> OggWriter::feed(std::span<const int16_t> input) {
  samples.insert(samples.end(), input.begin(), input.end());
  // Counted per channel: 1920 stereo values add 960. The input has to hold whole pairs when there
  // are two channels.
  samples_in = ogg_saturating_add(samples_in, input.size() / channels);
  const size_t f = frame_length();
  // Each successful pass erases one frame, so the loop ends with less than a frame left for the
  // next feed or for finish.
  while (samples.size() >= f)
    if (auto r = Recorder::write_opus_frame(*this, f); !r) return r;
  return {};
}

Result<void, MediaError> Recorder::write_opus_frame(OggWriter& w, size_t f) {
  auto encoded = w.encoder.encode(std::span<const int16_t>(w.samples).first(f), w.packet_buffer);
  if (!encoded) return make_unexpected(MediaError::codec(encoded.error()));
  if (*encoded == 0 || *encoded > kOpusMaxPacket)
    return make_unexpected(MediaError::recording(FileErrorKind::InvalidInput));

  // Zero only before the first packet, when nothing is waiting to be written.
  if (w.held_samples != 0) {
    if (w.stream.ended()) return make_unexpected(MediaError::recording(FileErrorKind::Other));
    const uint64_t end = w.granule + w.held_samples;
    const uint32_t sequence = w.stream.sequence();
    if (!w.stream.write_packet(w.held_packet, static_cast<int64_t>(end), w.page_sink()))
      return make_unexpected(ogg_page_failure(w));
    // A changed sequence number means the stream put out a page on its own to make room. That page
    // ended before this packet, so the mark takes the old position and the count restarts.
    if (w.stream.sequence() != sequence) {
      w.page_mark = w.granule;
      w.since_page = 0;
    }
    w.granule = end;
    w.since_page += w.held_samples;
    // With the default interval of 48000 and 960 per packet, a page is cut after 50 packets.
    if (w.since_page >= w.page_interval) {
      if (!w.stream.flush_page(false, w.page_sink())) return make_unexpected(ogg_page_failure(w));
      w.page_mark = w.granule;
      w.since_page = 0;
    }
  }
  // Copied because the next encode overwrites packet_buffer.
  w.held_packet.assign(w.packet_buffer.begin(), w.packet_buffer.begin() + static_cast<ptrdiff_t>(*encoded));
  w.held_samples = kOggHeldSamples;
  w.samples.erase(w.samples.begin(), w.samples.begin() + static_cast<ptrdiff_t>(f));
  w.frames_out = ogg_saturating_add(w.frames_out, f / w.channels);
  return {};
}

Result<void, MediaError> OggWriter::checkpoint() {
  // The held packet and any partial frame stay in memory, so a checkpoint covers only packets
  // already given to the stream.
  if (stream.pending_lacing() != 0) {
    if (stream.ended()) return make_unexpected(MediaError::recording(FileErrorKind::Other));
    if (!stream.flush_page(false, page_sink())) return make_unexpected(ogg_page_failure(*this));
    page_mark = granule;
    since_page = 0;
  }
  if (auto r = file->flush(); !r) return make_unexpected(MediaError::recording(r.error()));
  return {};
}

Result<void, MediaError> OggWriter::finish() {
  auto lookahead = encoder.lookahead();
  if (!lookahead) return make_unexpected(MediaError::codec(lookahead.error()));
  // A recording that never took a sample ends with no packet at all.
  const uint64_t target = samples_in == 0 ? 0 : ogg_saturating_add(samples_in, *lookahead);
  const size_t f = frame_length();
  while (frames_out < target) {
    if (samples.size() < f) samples.resize(f, 0);
    if (auto r = Recorder::write_opus_frame(*this, f); !r) return r;
  }
  // Multiplying before dividing keeps precision: 1000 samples at 16000 Hz become 3000, plus the
  // pre-skip.
  const uint64_t end = ogg_saturating_add(ogg_saturating_mul(samples_in, 48000) / std::max<uint32_t>(rate, 1), pre_skip);

  if (held_samples == 0) {
    if (!stream.ended())
      if (!stream.flush_page(true, page_sink())) return make_unexpected(ogg_page_failure(*this));
  } else {
    const uint64_t latest = granule + held_samples;
    // A packet takes one lacing value per 255 bytes plus a closing one, so 300 bytes take two, and
    // a page holds at most 255. If the packet fits the open page, the end may fall back as far as
    // that page's start; otherwise the page closes at granule and the end may not precede it.
    const bool fits = stream.pending_lacing() + held_packet.size() / 255 + 1 <= 255;
    const uint64_t earliest = stream.pending_lacing() == 0 || fits ? page_mark : granule;
    if (end < earliest || end > latest) return make_unexpected(MediaError::recording(FileErrorKind::InvalidInput));
    const auto sink = page_sink();
    if (!stream.write_packet(held_packet, static_cast<int64_t>(end), sink) || !stream.flush_page(true, sink))
      return make_unexpected(ogg_page_failure(*this));
    // Keeps a repeated finish from writing the last packet twice.
    held_samples = 0;
  }
  if (auto r = file->flush(); !r) return make_unexpected(MediaError::recording(r.error()));
  return {};
}

}  // namespace tovrek::record
