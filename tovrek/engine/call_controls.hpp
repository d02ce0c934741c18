#pragma once
// What the host changes on a running call's media: its consent tone, its
// in-band DTMF detection and call-progress detection. Each is kept in the
// engine's record of the call, and reaches its session at once when it has
// one, or when the session starts.
#include <cstdint>
#include <optional>

#include "tovrek-base/result.hpp"
#include "tovrek/engine/engine.hpp"

namespace tovrek::engine {

// The tone is checked first; a call the engine does not know is "no such call".
Result<void, session::MediaError> set_consent_tone(Engine& engine, uint32_t call,
                                                   const std::optional<session::ConsentTone>& tone);
Result<void, session::MediaError> set_dtmf_detection(Engine& engine, uint32_t call, session::DtmfDetection mode);
// Arms (or with listen off stops) the call's progress detection; kept for a
// session started later, like the other two.
Result<void, session::MediaError> detect_progress(Engine& engine, uint32_t call, const session::ProgressConfig& config);

// A call's first media session takes what the host set before it existed.
void apply_call_controls(Engine& engine, uint32_t call);

}  // namespace tovrek::engine
