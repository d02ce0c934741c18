#pragma once
// The file recorder of a call or a conference: pairs the sent and the received
// frames, mixes them to one channel or interleaves them (this end left, the far
// end right), converts them to the file's rate and writes WAV or Ogg Opus,
// making what it wrote survive a crash at every checkpoint. It runs under its
// owner's mutex and owns the file.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-media/resample.hpp"
#include "tovrek/record/ogg_writer.hpp"
#include "tovrek/record/record_sink.hpp"
#include "tovrek/record/wav_sink.hpp"
#include "tovrek/session/media_error.hpp"

namespace tovrek::record {

enum class RecordingFormat : uint8_t { Wav = 0, OggOpus = 1 };
enum class RecordingLayout : uint8_t { Mixed = 0, Stereo = 1 };

struct RecordingOptions {
  std::optional<uint32_t> sample_rate;  // none: the codec's own
  std::optional<uint32_t> bitrate;      // Ogg Opus only; none: the encoder's choice
  Duration checkpoint = Duration::from_secs(5);
  RecordingFormat format = RecordingFormat::Wav;
  RecordingLayout layout = RecordingLayout::Mixed;

  // The host's checkpoint in milliseconds; 0 is the five-second default.
  static Duration checkpoint_of_ms(uint64_t millis);
  // The rate the file is written at, or why these options cannot be recorded.
  Result<uint32_t, session::MediaError> resolve_rate(uint32_t codec_rate) const;
};

struct Finished {};
using RecorderSink = std::variant<WavSink, std::unique_ptr<OggWriter>, Finished>;

class Recorder {
 public:
  Recorder(RecorderSink s, uint32_t file, RecordingLayout l, uint64_t checkpoint);
  // Finishes the file as far as it still can; the outcome goes nowhere.
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // One frame of one side (0 sent, 1 received) at the codec rate.
  Result<void, session::MediaError> tap(uint8_t side, std::span<const int16_t> frame);
  // Appends a waiting frame alone.
  Result<void, session::MediaError> flush_pending();
  Result<void, session::MediaError> set_source_rate(uint32_t rate);

  static Result<void, session::MediaError> write_opus_frame(OggWriter& writer, size_t frame_length);

  std::vector<int16_t> pending;
  std::vector<int16_t> silence;
  std::vector<int16_t> near_block;
  std::vector<int16_t> far_block;
  std::vector<int16_t> out_block;
  std::optional<std::pair<media::Resampler, media::Resampler>> resamplers;
  RecorderSink sink;
  uint64_t samples_written = 0;
  uint64_t since_checkpoint = 0;
  uint64_t checkpoint_samples = 0;
  uint32_t file_rate = 0;
  uint32_t codec_rate = 0;
  RecordingLayout layout = RecordingLayout::Mixed;
  uint8_t pending_side = 2;  // 0 sent, 1 received, 2 nothing

  // The audio written so far.
  Duration written() const;
};

Result<std::unique_ptr<Recorder>, session::MediaError> recording_start(std::unique_ptr<RecordSink> sink,
                                                                       const RecordingOptions& options,
                                                                       uint32_t codec_rate, uint32_t serial);
// Either side may be empty; a conference hands its mix as both.
Result<void, session::MediaError> recording_append(Recorder& recorder, std::span<const int16_t> sent,
                                                   std::span<const int16_t> received);
// Ends the file; a second finish is harmless.
Result<void, session::MediaError> recording_finish(Recorder& recorder);

}  // namespace tovrek::record
