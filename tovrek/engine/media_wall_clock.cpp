// The media wall clock: kept for sessions made later, and handed to each
// running session under its own lock, one at a time.
#include "tovrek/engine/engine.hpp"

namespace tovrek::engine {

void Engine::set_media_wall_clock(ua::WallClock clock) {
  media_wall_clock = clock;
  for (auto& [call, shared] : media.media_sessions) {
    if (!shared) continue;
    session::MediaSession::Guard guard(*shared);
    shared->session().wall_clock = clock;
  }
}

}  // namespace tovrek::engine
