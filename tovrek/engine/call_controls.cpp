#include "tovrek/engine/call_controls.hpp"

namespace tovrek::engine {

Result<void, MediaError> set_consent_tone(Engine& engine, uint32_t call, const std::optional<ConsentTone>& tone) {
  if (tone)
    if (auto checked = check_consent_tone(*tone); !checked) return checked;
  if (!engine.call_entry(call)) return make_unexpected(MediaError::of(MediaError::Kind::NoSuchCall));
  engine.calls[call].consent_tone = tone;
  return {};
}

Result<void, MediaError> set_dtmf_detection(Engine& engine, uint32_t call, DtmfDetection mode) {
  if (!engine.call_entry(call)) return make_unexpected(MediaError::of(MediaError::Kind::NoSuchCall));
  engine.calls[call].dtmf_detection = mode;
  return {};
}

}  // namespace tovrek::engine
