// Recording a local conference's mix, one channel, to a file the library
// opens itself at the host's path.
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include "tovrek-base/text.hpp"
#include "tovrek-ffi/arguments.hpp"
#include "tovrek-ffi/error_maps.hpp"
#include "tovrek-ffi/frame.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/local_conference_frame.hpp"
#include "tovrek-ffi/versioned.hpp"
#include "tovrek/record/record_sink.hpp"
#include "tovrek/record/recorder.hpp"

namespace tovrek::ffi {
namespace {

// The rate the options are checked against before any conference is known.
constexpr uint32_t kCheckRate = 8000;

// Works on a copy of the host's struct and turns its numbers into engine options, refusing what it
// can before a conference is entered or a file opened.
Result<engine::RecordingOptions, ApiError> read_conference_recording_options(const TovrekRecordingOptions* options) {
  auto copy = read_versioned(versioned::kRecordingOptions, options);
  if (!copy) return make_unexpected(std::move(copy.error()));
  engine::RecordingOptions out;
  // A format of 2 stops here. The choice below treats everything except Ogg Opus as WAV, so
  // without this check an unknown number would quietly record WAV; the layout check guards its own
  // choice in the same way.
  if (copy->format > TOVREK_RECORDING_FORMAT_OGG_OPUS) {
    return make_unexpected(
        api_error(TovrekStatus::InvalidArgument, "format is {}; it is 0 for WAV or 1 for Ogg Opus", copy->format));
  }
  if (copy->layout > TOVREK_RECORDING_LAYOUT_STEREO) {
    return make_unexpected(
        api_error(TovrekStatus::InvalidArgument, "layout is {}; it is 0 for mixed or 1 for stereo", copy->layout));
  }
  out.format = copy->format == TOVREK_RECORDING_FORMAT_OGG_OPUS ? engine::RecordingFormat::OggOpus
                                                                : engine::RecordingFormat::Wav;
  out.layout = copy->layout == TOVREK_RECORDING_LAYOUT_STEREO ? engine::RecordingLayout::Stereo
                                                              : engine::RecordingLayout::Mixed;
  // Zero means the host has no preference, and the default that RecordingOptions was built with
  // stays in place.
  if (copy->sample_rate != 0) out.sample_rate = copy->sample_rate;
  if (copy->bitrate != 0) out.bitrate = copy->bitrate;
  out.checkpoint = engine::RecordingOptions::checkpoint_of_ms(copy->checkpoint_ms);
  // Only a failure matters here. The resolved rate is dropped, and `out` goes on carrying the rate
  // that was asked for.
  if (auto rate = out.resolve_rate(kCheckRate); !rate) return make_unexpected(engine_error_to_status(rate.error()));
  return out;
}

// Created for this process's user alone: a recording is the conversation.
Result<int, ApiError> open_recording_file(const std::string& path) {
  // O_TRUNC empties a file already at this path, so callers settle their own refusals before they
  // come here. O_CLOEXEC keeps the descriptor from programs this process later executes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Saved at once, because building the message calls other functions that may change errno.
    const int error = errno;
    return make_unexpected(api_error(TovrekStatus::InvalidArgument, "path is {}, which cannot be written: {}",
                                     quoted(path), std::generic_category().message(error)));
  }
  return fd;
}

// Path, options and layout are checked in that order, all before the conference is entered, so a
// bad argument is reported without opening a file.
Result<void, ApiError> start_recording(TovrekHandle conference, const char* path, uint64_t path_len,
                                       const TovrekRecordingOptions* options) {
  auto text = read_required_text(path, static_cast<size_t>(path_len), "path");
  if (!text) return make_unexpected(std::move(text.error()));
  auto resolved = read_conference_recording_options(options);
  if (!resolved) return make_unexpected(std::move(resolved.error()));
  // Stereo is a valid number in the shared options struct, so the reader lets it through; it is
  // refused here because a conference records one mixed channel.
  if (resolved->layout == engine::RecordingLayout::Stereo) {
    return make_unexpected(conference_error_to_status(
        engine::MediaError::of(engine::MediaError::Kind::ConferenceStereo)));
  }
  // The path arrives with a length, while open() needs the terminating null that std::string
  // supplies.
  const std::string file(*text);
  return enter_conference(conference, [&](ApiConference& c) -> Result<void, ApiError> {
    // Must come before the open: a second start naming the file now being recorded would otherwise
    // truncate it.
    if (c.conference.recorded_ms()) {
      return make_unexpected(ApiError(TovrekStatus::WrongState, "this conference is already being recorded"));
    }
    auto fd = open_recording_file(file);
    if (!fd) return make_unexpected(std::move(fd.error()));
    // The descriptor goes to the sink and the sink to the conference; this function does not close
    // it itself.
    auto started = c.conference.record_start(std::make_unique<engine::FileRecordSink>(*fd), *resolved);
    if (!started) return make_unexpected(conference_error_to_status(started.error()));
    return {};
  });
}

// Whether there is anything to stop is left to the engine, whose refusal is mapped to a status
// like that of a failed start.
Result<void, ApiError> stop_recording(TovrekHandle conference) {
  return enter_conference(conference, [&](ApiConference& c) -> Result<void, ApiError> {
    auto stopped = c.conference.record_stop();
    if (!stopped) return make_unexpected(conference_error_to_status(stopped.error()));
    return {};
  });
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_local_conference_record_start(TovrekHandle conference, const char* path,
                                                                        uint64_t path_len,
                                                                        const TovrekRecordingOptions* options) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::start_recording(conference, path, path_len, options); });
}

extern "C" TOVREK_API TovrekStatus tovrek_local_conference_record_stop(TovrekHandle conference) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::stop_recording(conference); });
}
