#pragma once
// What a file recording is asked for: the host's TovrekRecordingOptions read
// and checked before any handle is looked at, and the file opened for it.
#include <memory>
#include <string_view>

#include "tovrek-base/result.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek-ffi/runtime/status.hpp"
#include "tovrek/record/recorder.hpp"

namespace tovrek::ffi {

// The struct read size-first, its format and layout checked, then its rate
// and bitrate as the recorder will check them, with 8000 Hz standing in for
// the codec's rate.
Result<record::RecordingOptions, ApiError> read_recording_options(const TovrekRecordingOptions* options);

// The path's text: "path is required" for a null pointer, the text reader's
// refusals otherwise; an empty text is kept (the open will refuse it).
Result<std::string_view, ApiError> read_recording_path(const char* path, size_t path_len);

// The file at `path` created or truncated for writing, readable by its owner
// only when it is created: it holds a call's audio.
Result<std::unique_ptr<record::RecordSink>, ApiError> open_recording_file(std::string_view path);

}  // namespace tovrek::ffi
