#pragma once
// The capture and playback handles over an open unit. Each operation that touches the unit
// takes its lock for one ring copy or counter read and answers its closed value once the
// unit is gone; the last handle released closes the unit on the releasing thread.
#include <memory>

#include "tovrek-audio/audio_backend.hpp"
#include "tovrek-audio/audio_unit.hpp"

namespace tovrek::audio {

std::unique_ptr<CaptureDevice> make_capture_device(std::shared_ptr<OpenUnit> unit);
std::unique_ptr<PlaybackDevice> make_playback_device(std::shared_ptr<OpenUnit> unit);

}  // namespace tovrek::audio
