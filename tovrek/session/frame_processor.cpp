// Attaching, resetting and detaching the host's frame processor.
#include "tovrek/session/media_session.hpp"

namespace tovrek::session {

// Replaces any earlier processor together with its history, as the buffers are sized for the codec
// in use at this moment.
void MediaSession::attach_processor(std::unique_ptr<FrameProcessor> attached) {
  taps.processor = FarEndHistory::create(std::move(attached), codec.frame_samples(),
                                         codec_info(codec.codec()).sample_rate, render_delay);
}

bool MediaSession::detach_processor() {
  if (!taps.processor) return false;
  taps.processor.reset();
  return true;
}

// The processor and the ring are cleared together, so it does not relearn from far-end audio
// played before the reset.
bool MediaSession::reset_processor() {
  if (!taps.processor) return false;
  taps.processor->processor->reset();
  taps.processor->clear();
  return true;
}

}  // namespace tovrek::session
