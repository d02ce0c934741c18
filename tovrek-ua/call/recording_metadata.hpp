#pragma once
// Why a call's session-recording metadata could not be built.
#include <string>

namespace tovrek::ua {

struct RecordingMetadataError {
  std::string reason;  // one fixed sentence of the recording usage
};

inline std::string to_string(const RecordingMetadataError& error) { return error.reason; }

}  // namespace tovrek::ua
