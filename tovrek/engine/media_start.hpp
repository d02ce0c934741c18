#pragma once
// Running media from a call's two descriptions: the first agreement builds
// the media session, later ones update it in place (keys, address, ICE,
// direction) or, for a new codec, rebuild it. What comes of it reaches the
// host only as Started, Changed or Failed on the engine's media events.
#include <cstdint>
#include <optional>

#include "tovrek-base/time.hpp"
#include "tovrek-core/sdp/model.hpp"

namespace tovrek::engine {

struct Engine;

// Nothing without the call's entry or either description.
void media_session_start(Engine& engine, uint32_t call, Instant now);
// The far end's description an event carries, when it has one, first
// becomes the call's.
void media_session_start_with(Engine& engine, uint32_t call, const core::sdp::SharedDescription& remote, Instant now);

// The first audio section that was not refused.
const core::sdp::MediaDescription* first_active_audio_section(const core::sdp::SessionDescription& description);

}  // namespace tovrek::engine
