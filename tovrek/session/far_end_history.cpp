/*
 * Sizes the far-end ring and the frame buffers for one codec rate and frame length, and silences
 * the ring on request.
 */
#include "tovrek/session/far_end_history.hpp"

#include <algorithm>

#include "tovrek-audio/stack_link.hpp"

namespace tovrek::session {

FarEndHistory FarEndHistory::create(std::unique_ptr<FrameProcessor> processor, uint64_t frame_samples, uint32_t rate,
                                    Duration render_delay) {
  FarEndHistory h;
  h.processor = std::move(processor);
  // With 160-sample frames at 8000 Hz this is 320 + 4000 = 4320 samples.
  h.ring.assign(2 * frame_samples + rate / 2, 0);
  h.near_input.assign(frame_samples, 0);
  h.output.assign(frame_samples, 0);
  h.delay_samples = audio::render_delay_samples(rate, render_delay);
  return h;
}

void FarEndHistory::clear() {
  std::fill(ring.begin(), ring.end(), 0);
  write = 0;
  fill = 0;
}

}  // namespace tovrek::session
