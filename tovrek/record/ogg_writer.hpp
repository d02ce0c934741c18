#pragma once
// An Ogg Opus recording's file: the two header pages, 20 ms Opus packets on
// audio pages cut every second of audio, and a last page whose granule
// position trims the stream to the exact length recorded. The newest packet
// is held back so that the last one can always go on the end-of-stream page.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tovrek-base/result.hpp"
#include "tovrek-media/containers/ogg.hpp"
#include "tovrek-media/opus/opus.hpp"
#include "tovrek/record/record_sink.hpp"
#include "tovrek/session/media_error.hpp"

namespace tovrek::record {

inline constexpr size_t kOpusMaxPacket = 1276;
inline constexpr uint32_t kOggHeldSamples = 960;  // 20 ms at 48 kHz

struct OggWriter {
  OggWriter(media::OggStream s, std::unique_ptr<RecordSink> f, media::OpusEncoder e, uint32_t file_rate,
            uint64_t channel_count);

  // Encoder, then the OpusHead and OpusTags pages. `rate` is one Opus takes.
  static Result<std::unique_ptr<OggWriter>, session::MediaError> create(std::unique_ptr<RecordSink> file, uint32_t rate,
                                                                        bool stereo, std::optional<uint32_t> bitrate,
                                                                        uint32_t serial);

  // Interleaved samples at the file rate; every whole frame is encoded.
  Result<void, session::MediaError> feed(std::span<const int16_t> input);
  // Writes the open page out, if it holds anything, and flushes the file.
  Result<void, session::MediaError> checkpoint();
  // Drains the encoder and writes the end-of-stream page.
  Result<void, session::MediaError> finish();

  size_t frame_length() const { return encoder.config().frame_samples() * channels; }

  media::OggStream stream;
  std::vector<uint8_t> held_packet;
  std::unique_ptr<RecordSink> file;
  uint64_t pre_skip = 0;
  uint64_t granule = 0;
  uint64_t page_mark = 0;
  uint64_t since_page = 0;
  uint64_t page_interval = 48000;
  uint32_t held_samples = 0;
  std::vector<int16_t> samples;
  std::array<uint8_t, kOpusMaxPacket> packet_buffer{};
  media::OpusEncoder encoder;
  uint64_t samples_in = 0;
  uint64_t frames_out = 0;
  uint64_t channels = 1;
  uint32_t rate = 0;

  // The page sink over `file`, remembering the class of a failed write.
  media::OggStream::PageSink page_sink();
  std::optional<session::FileErrorKind> write_failure;
};

}  // namespace tovrek::record
