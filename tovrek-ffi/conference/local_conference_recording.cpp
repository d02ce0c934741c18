// Recording a local conference's mix, one channel, to a file the library
// opens itself at the host's path.
#include <memory>
#include <string>

#include "tovrek-ffi/conference/local_conference_frame.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/runtime/error_maps.hpp"
#include "tovrek-ffi/runtime/frame.hpp"
#include "tovrek-ffi/runtime/recording_options.hpp"
#include "tovrek/record/recorder.hpp"

namespace tovrek::ffi {
namespace {

// Starts and stops the recording of a conference's mix. A start first settles what needs no
// conference, namely the path, the options and the layout, and only then enters the conference,
// opens the file and hands the sink to record_start. A stop goes straight to record_stop, and
// errors from either are translated for the host.
Result<void, ApiError> start_recording(TovrekHandle conference, const char* path, uint64_t path_len,
                                       const TovrekRecordingOptions* options) {
  auto text = read_recording_path(path, static_cast<size_t>(path_len));
  if (!text) return make_unexpected(std::move(text.error()));
  // Unlike a call's recording, an empty path is no path at all here.
  if (text->empty()) {
    return make_unexpected(api_error(TovrekStatus::InvalidArgument, "{} is required and was not given", "path"));
  }
  auto resolved = read_recording_options(options);
  if (!resolved) return make_unexpected(std::move(resolved.error()));
  // Refused before the file is opened, so a request for stereo creates nothing at the path.
  if (resolved->layout == record::RecordingLayout::Stereo) {
    return make_unexpected(conference_error_to_status(
        session::MediaError::of(session::MediaError::Kind::ConferenceStereo)));
  }
  const std::string file(*text);
  return enter_conference(conference, [&](ApiConference& c) -> Result<void, ApiError> {
    // A value means a recording is running, even at zero length. Asking before the file is opened
    // matters because a second start may name the very file being written.
    if (c.conference.recorded_ms()) {
      return make_unexpected(ApiError(TovrekStatus::WrongState, "this conference is already being recorded"));
    }
    // Opened while the conference is held, so no other start can come between the check above and
    // record_start.
    auto sink = open_recording_file(file);
    if (!sink) return make_unexpected(std::move(sink.error()));
    auto started = c.conference.record_start(std::move(*sink), *resolved);
    if (!started) return make_unexpected(conference_error_to_status(started.error()));
    return {};
  });
}

// Makes no check of its own that a recording is running; whatever record_stop refuses becomes the
// host's status.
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
