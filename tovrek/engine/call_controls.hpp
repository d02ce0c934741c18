#pragma once
// What the host changes on a running call's media: its consent tone and its
// in-band DTMF detection. Kept in the engine's record of the call, so a call
// without media yet takes them up when its session is created.
#include <cstdint>
#include <optional>

#include "tovrek-base/result.hpp"
#include "tovrek/engine/engine.hpp"

namespace tovrek::engine {

// The tone is checked first; a call the engine does not know is "no such call".
Result<void, MediaError> set_consent_tone(Engine& engine, uint32_t call, const std::optional<ConsentTone>& tone);
Result<void, MediaError> set_dtmf_detection(Engine& engine, uint32_t call, DtmfDetection mode);

}  // namespace tovrek::engine
