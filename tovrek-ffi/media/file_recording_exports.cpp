// Recording a call's media into a file the library opens at the host's path:
// start (with the defaults or the host's options), state and stop.
#include "tovrek-ffi/runtime/error_maps.hpp"
#include "tovrek-ffi/media/media_frame.hpp"
#include "tovrek-ffi/runtime/recording_options.hpp"

namespace tovrek::ffi {
namespace {

// Cuts to whole milliseconds and does not round: 2 s and 345,678,901 ns give 2000 + 345 = 2345. A
// duration too long for 64 bits gives UINT64_MAX.
uint64_t whole_millis(Duration d) {
  const uint64_t secs = d.secs();
  // The 999 leaves room for the largest sub-second part, so neither the multiplication nor the
  // addition below can wrap.
  if (secs > (UINT64_MAX - 999) / 1000) return UINT64_MAX;
  return secs * 1000 + d.subsec_nanos() / 1'000'000;
}

// The shared end of both start calls. The path and options arrive already read, so what can still
// fail here is entering the media, a recording that is already running, the open, or the engine's
// own start.
Result<void, ApiError> record_start(TovrekHandle media, std::string_view path,
                                    const record::RecordingOptions& options) {
  return enter_media(media, std::nullopt,
                     [&](session::MediaSession& s, const MediaFrameContext&) -> Result<void, ApiError> {
                       // Refused before the open: a running recording's file, or
                       // any file at the second path, stays as it is.
                       if (s.taps.recorder) {
                         return make_unexpected(engine_error_to_status(
                             session::MediaError::of(session::MediaError::Kind::AlreadyRecording)));
                       }
                       auto sink = open_recording_file(path);
                       if (!sink) return make_unexpected(std::move(sink.error()));
                       // The sink is moved into the session's start call, so this function holds
                       // nothing to close afterwards, whether the start succeeds or is refused.
                       auto started = s.record_start(std::move(*sink), options);
                       if (!started) return make_unexpected(engine_error_to_status(started.error()));
                       return {};
                     });
}

// Passes default-built options, so these defaults are the engine's own and are not repeated here.
Result<void, ApiError> record_start_default(TovrekHandle media, const char* path, size_t path_len) {
  auto name = read_recording_path(path, path_len);
  if (!name) return make_unexpected(std::move(name.error()));
  return record_start(media, *name, record::RecordingOptions{});
}

// The path is read before the options, so when both are bad the host hears about the path. Neither
// failure enters the media or opens a file.
Result<void, ApiError> record_start_with(TovrekHandle media, const char* path, size_t path_len,
                                         const TovrekRecordingOptions* options) {
  auto name = read_recording_path(path, path_len);
  if (!name) return make_unexpected(std::move(name.error()));
  auto resolved = read_recording_options(options);
  if (!resolved) return make_unexpected(std::move(resolved.error()));
  return record_start(media, *name, *resolved);
}

// Either output may be null when the host does not want it. With no recording both are 0, so only
// `out_recording` tells a recording that has just begun from none at all.
Result<void, ApiError> record_state(TovrekHandle media, uint32_t* out_recording, uint64_t* out_ms) {
  // One reading supplies both outputs, so the flag and the time cannot contradict each other.
  std::optional<Duration> recorded;
  auto done = enter_media(media, std::nullopt,
                          [&](session::MediaSession& s, const MediaFrameContext&) -> Result<void, ApiError> {
                            recorded = s.recorded_ms();
                            return {};
                          });
  // On failure neither output is written.
  if (!done) return done;
  if (out_recording != nullptr) *out_recording = recorded ? 1 : 0;
  if (out_ms != nullptr) *out_ms = recorded ? whole_millis(*recorded) : 0;
  return {};
}

// Does not look at the recorder first, as the start does: the engine decides whether the stop is
// valid, and its error becomes the status.
Result<void, ApiError> record_stop(TovrekHandle media) {
  return enter_media(media, std::nullopt,
                     [&](session::MediaSession& s, const MediaFrameContext&) -> Result<void, ApiError> {
                       auto stopped = s.record_stop();
                       if (!stopped) return make_unexpected(engine_error_to_status(stopped.error()));
                       return {};
                     });
}

}  // namespace
}  // namespace tovrek::ffi

extern "C" TOVREK_API TovrekStatus tovrek_media_record_start(TovrekHandle media, const char* path, size_t path_len) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::record_start_default(media, path, path_len); });
}

extern "C" TOVREK_API TovrekStatus tovrek_media_record_start_with(TovrekHandle media, const char* path, size_t path_len,
                                                                  const TovrekRecordingOptions* options) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::record_start_with(media, path, path_len, options); });
}

extern "C" TOVREK_API TovrekStatus tovrek_media_record_state(TovrekHandle media, uint32_t* out_recording,
                                                             uint64_t* out_ms) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::record_state(media, out_recording, out_ms); });
}

extern "C" TOVREK_API TovrekStatus tovrek_media_record_stop(TovrekHandle media) {
  return tovrek::ffi::run_export([&] { return tovrek::ffi::record_stop(media); });
}
