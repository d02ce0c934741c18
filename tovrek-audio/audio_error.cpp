#include "tovrek-audio/audio_error.hpp"

#include <fmt/format.h>

namespace tovrek::audio {

std::string to_string(const AudioError& e) {
  switch (e.kind) {
    case AudioError::Kind::NoDevice:
      return "there is no device to open in that direction";
    case AudioError::Kind::Refused:
      return fmt::format("the platform refused the device: {}", e.text);
    case AudioError::Kind::TimedOut:
      return "the platform did not answer within audio_probe_ms: a driver is stuck, and the engine is not waiting on "
             "it";
  }
  return "unknown audio error";
}

}  // namespace tovrek::audio
