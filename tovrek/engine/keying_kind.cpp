// Whether an answer would change the kind of keying a call's session runs.
#include "tovrek/engine/engine.hpp"

namespace tovrek::engine {

bool Engine::keying_kind_changes(uint32_t call, const core::sdp::SessionDescription& answer,
                                 const core::sdp::SessionDescription& offer) {
  auto it = media.media_sessions.find(call);
  if (it == media.media_sessions.end()) return false;
  auto negotiated = core::sdp::MediaDescription::negotiated(offer, answer, 0);
  if (!negotiated || !*negotiated) return false;
  session::MediaSession::Guard s = session::MediaSession::lock(*it->second);
  return s->negotiated.keys.value.index() != (*negotiated)->keys.value.index();
}

}  // namespace tovrek::engine
