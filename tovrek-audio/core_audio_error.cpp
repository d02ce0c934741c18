#include "tovrek-audio/core_audio_error.hpp"

#include <fmt/format.h>

namespace tovrek::audio {

std::string status_text(int32_t status) {
  uint32_t u = static_cast<uint32_t>(status);
  char code[4];
  for (int i = 0; i < 4; ++i) {
    unsigned char b = static_cast<unsigned char>(u >> (24 - 8 * i));
    if (b < 0x20 || b > 0x7E) return fmt::format("{}", status);
    code[i] = static_cast<char>(b);
  }
  return fmt::format("'{}' ({})", std::string_view(code, 4), status);
}

std::string to_string(const CoreAudioError& e) {
  switch (e.kind) {
    case CoreAudioError::Kind::Status:
      return fmt::format("{} returned {}", e.call, status_text(e.status));
    case CoreAudioError::Kind::NoVoiceProcessingUnit:
      return "no voice-processing I/O unit on this system";
    case CoreAudioError::Kind::VoiceProcessingUnitBusy:
      return "a voice-processing I/O unit is already open in this process";
    case CoreAudioError::Kind::CallbackStillRunning:
      return fmt::format("a device callback was still running after {} ms, so nothing was freed", e.waited_ms);
  }
  return "unknown platform error";
}

}  // namespace tovrek::audio
