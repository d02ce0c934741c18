#include "tovrek-ffi/runtime/recording_options.hpp"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "tovrek-base/text.hpp"
#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/runtime/error_maps.hpp"
#include "tovrek-ffi/runtime/versioned.hpp"

namespace tovrek::ffi {
namespace {

// Owner read and write: the file holds what both ends of a call said.
constexpr mode_t kRecordingFileMode = 0600;
// Any rate the formats take stands in for the call's until the call is known.
constexpr uint32_t kStandInCodecRate = 8000;

}  // namespace

Result<record::RecordingOptions, ApiError> read_recording_options(const TovrekRecordingOptions* options) {
  auto copy = read_versioned(versioned::kRecordingOptions, options);
  if (!copy) return make_unexpected(std::move(copy.error()));
  if (copy->format > 1) {
    return make_unexpected(
        api_error(TovrekStatus::InvalidArgument, "format is {}; it is 0 for WAV or 1 for Ogg Opus", copy->format));
  }
  if (copy->layout > 1) {
    return make_unexpected(
        api_error(TovrekStatus::InvalidArgument, "layout is {}; it is 0 for mixed or 1 for stereo", copy->layout));
  }
  record::RecordingOptions resolved;
  resolved.format = static_cast<record::RecordingFormat>(copy->format);
  resolved.layout = static_cast<record::RecordingLayout>(copy->layout);
  if (copy->sample_rate != 0) resolved.sample_rate = copy->sample_rate;
  if (copy->bitrate != 0 && resolved.format == record::RecordingFormat::OggOpus) resolved.bitrate = copy->bitrate;
  resolved.checkpoint = record::RecordingOptions::checkpoint_of_ms(copy->checkpoint_ms);
  if (auto rate = resolved.resolve_rate(kStandInCodecRate); !rate) {
    return make_unexpected(engine_error_to_status(rate.error()));
  }
  return resolved;
}

Result<std::string_view, ApiError> read_recording_path(const char* path, size_t path_len) {
  auto text = read_text_argument(path, path_len, "path");
  if (!text) return make_unexpected(std::move(text.error()));
  if (path == nullptr) {
    return make_unexpected(api_error(TovrekStatus::InvalidArgument, "{} is required and was not given", "path"));
  }
  return text->value_or(std::string_view{});
}

Result<std::unique_ptr<record::RecordSink>, ApiError> open_recording_file(std::string_view path) {
  // The text reader refuses control bytes, so no NUL cuts the name short.
  const std::string name(path);
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kRecordingFileMode);
  if (fd < 0) {
    const std::string reason = std::error_code(errno, std::generic_category()).message();
    return make_unexpected(
        api_error(TovrekStatus::InvalidArgument, "path is {}, which cannot be written: {}", quoted(path), reason));
  }
  return std::unique_ptr<record::RecordSink>(std::make_unique<record::FileRecordSink>(fd));
}

}  // namespace tovrek::ffi
