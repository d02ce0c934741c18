#pragma once
// What an open answers for one role: the opened capture or playback device, or why not.
#include <memory>
#include <variant>

#include "tovrek-audio/audio_backend.hpp"

namespace tovrek::audio {

using OpenedDevice = std::variant<std::unique_ptr<CaptureDevice>, std::unique_ptr<PlaybackDevice>>;
using DeviceAnswer = Result<OpenedDevice, AudioError>;

inline DeviceAnswer device_answer(CaptureResult r) {
  if (!r) return make_unexpected(std::move(r.error()));
  return OpenedDevice(std::move(*r));
}

inline DeviceAnswer device_answer(PlaybackResult r) {
  if (!r) return make_unexpected(std::move(r.error()));
  return OpenedDevice(std::move(*r));
}

}  // namespace tovrek::audio
