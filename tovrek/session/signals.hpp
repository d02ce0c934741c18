#pragma once
// The in-band side of a call's audio: keypad digits dialled in-band, the
// consent tone the far end hears and the one heard locally with their
// scratch, and the listening to what the far end sends.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tovrek-media/tone/dtmf_generator.hpp"
#include "tovrek-media/tone/tone_generator.hpp"
#include "tovrek/session/boxed_optional.hpp"
#include "tovrek/session/consent_tone.hpp"
#include "tovrek/session/digit_ring.hpp"
#include "tovrek/session/inband_analysis.hpp"
#include "tovrek/session/rtp_digits.hpp"

namespace tovrek::session {

// One keypad tone waiting to be played.
struct InbandDigit {
  uint8_t event = 0;  // 0-9, 10 "*", 11 "#", 12-15 A-D
  uint32_t duration_ms = 0;
};

// The dialler with nothing to play: 100 ms tones and 60 ms pauses at `rate`,
// positioned at its end.
media::DtmfToneGenerator idle_dialler(uint32_t rate);

struct Signals;

// A keypad tone is sounding, in its pause, or waiting.
bool keypad_tone_due(const Signals& signals);
// Writes queued keypad tones and their pauses over `frame` from its start,
// taking the next digit whenever one ends; the rest keeps what it held.
void play_keypad_tones(Signals& signals, uint32_t rate, std::span<int16_t> frame);

struct Signals {
  std::vector<int16_t> tone_scratch;  // ahead, so the session's line ends where the dialler's progress begins
  // What every frame reads, side by side in one line: the dialler's progress
  // (its last fields), whether a tone plays (boxed, so the tests take eight
  // bytes each), and the count that leads the waiting digits.
  media::DtmfToneGenerator dialler = idle_dialler(8000);
  BoxedOptional<media::ToneGenerator> send_tone;   // heard by the far end
  BoxedOptional<media::ToneGenerator> local_tone;  // heard here only
  DigitRing<InbandDigit> inband_digits;
  std::optional<ConsentTone> consent_tone;  // none: the call has no consent tone
  // Side by side, in two lines: the analysis clock ends the one and the
  // detectors begin the other, what every received frame reads.
  DigitSuppression suppression;  // digits heard both over RTP and in-band, on the analysis clock
  InbandAnalysis inband;
};

}  // namespace tovrek::session
