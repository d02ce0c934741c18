#pragma once
// Building a call's media session from what offer and answer agreed, or, when
// the call already has one, re-building its codec-dependent parts in place.
#include <cstdint>
#include <optional>
#include <vector>

#include "tovrek-rtp/rtcp/feedback.hpp"
#include "tovrek-rtp/stream/types.hpp"
#include "tovrek-rtp/text/text_state.hpp"
#include "tovrek/session/media_tables.hpp"
#include "tovrek/session/wall_clock.hpp"

namespace tovrek::session {

struct StartExtras {
  std::optional<rtp::Negotiated> feedback;
  bool annex_b = false;  // G.729 Annex B agreed
  std::optional<rtp::TextState::Params> text;
};

// Never answers an error: Started, Changed or Failed is queued on the
// engine's media events. `wall_clock` dates a new session's reports (none:
// they count from its start); a running session keeps the one it has.
void media_session_create(MediaTables& tables, uint32_t call_id, const NegotiatedStream& negotiated, StartExtras extras,
                          std::vector<CodecCandidate> candidates, Instant now,
                          const std::optional<ua::WallClock>& wall_clock);

// The payload types the RTP stream takes in.
rtp::PayloadTypeSet accepted_payload_types(const NegotiatedStream& negotiated);

// The CNAME this end announces: the configured one, else "tovrek@" and the media address.
std::string call_cname(const CallEntry& entry);

}  // namespace tovrek::session
