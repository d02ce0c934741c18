// The media wall clock: kept for sessions made later, and handed to each
// running session under its own lock, one at a time.
#include "tovrek/engine/engine.hpp"

namespace tovrek::engine {

NtpAnchor ntp_anchor_from_unix(uint64_t unix_seconds, Instant at) {
  constexpr uint64_t kNtpEpochOffsetSeconds = 2208988800;  // 1900 to 1970
  // NTP seconds wrap with their era, as the timestamp does.
  return NtpAnchor{(unix_seconds + kNtpEpochOffsetSeconds) << 32, at};
}

void Engine::set_media_wall_clock(NtpAnchor clock) {
  media_wall_clock = clock;
  for (auto& [call, shared] : media.media_sessions) {
    if (!shared) continue;
    MediaSession::Guard guard(*shared);
    shared->session().ntp_anchor = clock;
  }
}

}  // namespace tovrek::engine
