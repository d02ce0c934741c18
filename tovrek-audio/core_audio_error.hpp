#pragma once
// What the platform calls of the device backend fail with, and how the failure reads.
#include <cstdint>
#include <string>

#include "tovrek-base/format.hpp"

namespace tovrek::audio {

struct CoreAudioError {
  enum class Kind : uint32_t {
    Status = 0,                   // a platform call answered `status`; `call` names it
    NoVoiceProcessingUnit = 1,    // the unit kind is missing
    VoiceProcessingUnitBusy = 2,  // the process already has a voice-processing unit open
    CallbackStillRunning = 3,     // a callback stayed inside for `waited_ms`
  };
  Kind kind = Kind::Status;
  int32_t status = 0;
  std::string call;
  uint64_t waited_ms = 0;

  static CoreAudioError from_status(int32_t status, std::string call) {
    return {Kind::Status, status, std::move(call), 0};
  }
  static CoreAudioError no_voice_processing_unit() { return {Kind::NoVoiceProcessingUnit, 0, {}, 0}; }
  static CoreAudioError voice_processing_unit_busy() { return {Kind::VoiceProcessingUnitBusy, 0, {}, 0}; }
  static CoreAudioError callback_still_running(uint64_t ms) { return {Kind::CallbackStillRunning, 0, {}, ms}; }
  bool operator==(const CoreAudioError&) const = default;
};

// A status as its four characters and value ("'!siz' (561211770)") when all four bytes are
// printable, else its signed value ("-50").
std::string status_text(int32_t status);
std::string to_string(const CoreAudioError& e);

}  // namespace tovrek::audio
