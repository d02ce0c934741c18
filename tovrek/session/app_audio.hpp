#pragma once
// Application mode: the host pulls and pushes one frame per frame period at
// the application rate, converted to and from the codec rate when they differ.
#include <cstdint>
#include <optional>
#include <span>

#include "tovrek-audio/linked_session.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek/session/media_error.hpp"
#include "tovrek/session/playout_pipeline.hpp"

namespace tovrek::session {

struct MediaSession;

// One frame for the speaker: min(out.size(), app_frame_samples) samples.
PlayedFrame media_playback(MediaSession& session, std::span<int16_t> out);

// One captured frame of app_frame_samples samples.
Result<std::optional<audio::SessionPacket>, MediaError> media_capture(MediaSession& session,
                                                                      std::span<const int16_t> samples, Instant now);

}  // namespace tovrek::session
