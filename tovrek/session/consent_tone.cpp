/*
 * Keeps, arms and clears the recording beep of a session. Accepted settings live in
 * signals.consent_tone, from which arm_consent_tone builds the sent tone and, if wanted, the local
 * one.
 */
#include "tovrek/session/consent_tone.hpp"

#include <algorithm>

#include "tovrek/session/media_session.hpp"

namespace tovrek::session {
namespace {

uint32_t saturated_millis(Duration d) { return static_cast<uint32_t>(std::min<uint64_t>(d.as_millis(), UINT32_MAX)); }

}  // namespace

Result<void, MediaError> ConsentTone::validate(MediaSession& session) const {
  if (auto checked = validate(); !checked) return checked;
  // Stored before arming, since arm_consent_tone reads the session's copy.
  session.signals.consent_tone = *this;
  stop_consent_tone(session);
  if (session.taps.recorder) session.arm_consent_tone();
  return {};
}

void clear_consent_tone(MediaSession& session) {
  session.signals.consent_tone.reset();
  stop_consent_tone(session);
}

void MediaSession::arm_consent_tone() {
  const auto& tone = signals.consent_tone;
  if (!tone) return;
  const uint32_t on = saturated_millis(tone->length);
  const uint32_t period = saturated_millis(tone->interval);
  // The pause is what the beep leaves of the interval: 200 ms in 15000 ms leaves 14800, and a beep
  // as long as its interval leaves 0.
  const uint32_t off = period > on ? period - on : 0;
  const uint32_t rate = codec_info(codec.codec()).sample_rate;
  signals.send_tone = media::TonePlan::single(rate, on, off, tone->frequency_hz, tone->level_dbm0);
  if (tone->local)
    signals.local_tone = media::ToneGenerator(*signals.send_tone);
  else
    signals.local_tone.reset();
}

}  // namespace tovrek::session
