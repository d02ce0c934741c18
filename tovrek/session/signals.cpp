/*
 * Plays queued keypad digits as tones over the captured audio, one generator at a time.
 */
#include "tovrek/session/signals.hpp"

namespace tovrek::session {

media::DtmfToneGenerator idle_dialler(uint32_t rate) {
  media::DtmfToneGenerator dialler(rate);
  dialler.set_duration(100);
  // Marking every sample as produced makes the new dialler count as finished, so no tone sounds
  // before a digit is queued.
  dialler.produced = dialler.total;
  return dialler;
}

bool keypad_tone_due(const Signals& signals) {
  return !signals.dialler.finished() || !signals.inband_digits.empty();
}

void play_keypad_tones(Signals& signals, uint32_t rate, std::span<int16_t> frame) {
  size_t at = 0;
  // A frame can hold the end of one digit and the start of the next, so rendering resumes at `at`
  // until the frame is full or the queue is empty.
  while (at < frame.size()) {
    if (signals.dialler.finished()) {
      if (signals.inband_digits.empty()) return;  // the captured audio comes back
      // Copied, because pop_front destroys the element.
      const InbandDigit next = signals.inband_digits.front();
      signals.inband_digits.pop_front();
      signals.dialler = media::DtmfToneGenerator(rate);
      // A digit the generator refuses is dropped, and the next is tried at the same position.
      if (!signals.dialler.start(next.event)) continue;
      signals.dialler.set_duration(next.duration_ms);
    }
    at += signals.dialler.render(frame.subspan(at));
  }
}

}  // namespace tovrek::session
