#pragma once
// The periodic beep that tells both ends a call is recorded. Its settings stay
// with the call; its players sound only while a file recording runs.
#include <cstdint>

#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek/session/media_error.hpp"

namespace tovrek::session {

struct MediaSession;

struct ConsentTone {
  Duration length;
  Duration interval;  // from the start of one beep to the start of the next
  uint32_t frequency_hz = 0;
  int32_t level_dbm0 = 0;
  bool local = true;  // this end hears it too

  Result<void, MediaError> validate() const;
  // Checks the tone, then keeps it for the call and rebuilds the players: at
  // once while a recording runs, else at the recording's start. A refused
  // tone leaves the session as it was.
  Result<void, MediaError> validate(MediaSession& session) const;
  bool operator==(const ConsentTone&) const = default;
};

// The first bound the tone breaks, in order: frequency, level, length, interval.
Result<void, MediaError> check_consent_tone(const ConsentTone& tone);

// The call's tone is switched off: nothing is kept and nothing sounds.
void clear_consent_tone(MediaSession& session);

}  // namespace tovrek::session
