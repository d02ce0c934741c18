#include "tovrek/record/stop_all_recordings.hpp"

#include "tovrek/engine/engine.hpp"

namespace tovrek::engine {

void stop_all_recordings(Engine& engine) {
  for (auto& [call, shared] : engine.media.media_sessions) {
    if (!shared) continue;
    auto session = MediaSession::lock(*shared);
    std::unique_ptr<Recorder> running = std::move(session->taps.recorder);
    if (!running) continue;
    stop_consent_tone(*session);
    (void)recording_finish(*running);
  }
}

}  // namespace tovrek::engine
