#pragma once
// The real-time text a call's two descriptions agree on, and the text state
// of a running session brought to it.
#include <optional>

#include "tovrek-base/time.hpp"
#include "tovrek-core/sdp/model.hpp"
#include "tovrek-rtp/text/text_state.hpp"
#include "tovrek/session/media_session.hpp"

namespace tovrek::session {

// None unless the first active local text section faces an active remote
// one at the same place, both carry t140 and the far end has an address.
// The drawn values (SSRC, sequence, timestamp base) are left at zero.
std::optional<rtp::TextState::Params> negotiated_text(const core::sdp::SessionDescription& local,
                                                      const core::sdp::SessionDescription& remote);

// The three values a new text stream starts from, from the session's generator.
void draw_text_start(rtp::TextState::Params& params, SplitMix64& rng);

// An update's text: dropped, set up, or changed in place; a change its
// checks refuse drops the text and says so with Failed(NoText).
void apply_text_update(MediaSession& session, const std::optional<rtp::TextState::Params>& params, Instant now);

}  // namespace tovrek::session
