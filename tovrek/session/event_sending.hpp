#pragma once
// RFC 4733 telephone events in place of a call's audio, one frame at a time:
// each queued digit's packets, the two repeats of its end packet and the
// pause before the next one.
#include <cstddef>
#include <optional>

#include "tovrek-base/result.hpp"
#include "tovrek/session/media_error.hpp"

namespace tovrek::session {

struct MediaSession;

// The length of the event packet this frame sent into `scratch_out`, or none
// when the frame goes on as audio.
Result<std::optional<size_t>, MediaError> send_telephone_event(MediaSession& session);

// Nothing being sent and nothing to wait for.
void reset_event_sender(MediaSession& session);

}  // namespace tovrek::session
