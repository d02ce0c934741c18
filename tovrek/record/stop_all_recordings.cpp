/*
 * Empties the engine's sessions of their running file recordings, one session lock at a time.
 */
#include "tovrek/record/stop_all_recordings.hpp"

#include "tovrek/engine/engine.hpp"

namespace tovrek::record {

void stop_all_recordings(engine::Engine& engine) {
  for (auto& [call, shared] : engine.media.media_sessions) {
    if (!shared) continue;
    auto session = session::MediaSession::lock(*shared);
    // Moving the recorder out leaves the session without one, so a repeated call finds nothing to
    // finish.
    std::unique_ptr<Recorder> running = std::move(session->taps.recorder);
    if (!running) continue;
    session::stop_consent_tone(*session);
    (void)recording_finish(*running);
  }
}

}  // namespace tovrek::record
