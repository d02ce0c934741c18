#pragma once
// The host's frame processor with what it needs to cancel echo: a history of
// the audio played to the far end's loudspeaker, read back one render delay late.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tovrek-base/time.hpp"

namespace tovrek::session {

// The host's processor as the session holds it.
class FrameProcessor {
 public:
  virtual ~FrameProcessor() = default;
  // Replaces the near-end samples with its output; both spans are as long.
  virtual void process(std::span<int16_t> near, std::span<const int16_t> far) = 0;
  // Forgets what it learned: the audio it sees is about to change.
  virtual void reset() = 0;
};

struct FarEndHistory {
  std::unique_ptr<FrameProcessor> processor;
  std::vector<int16_t> ring;  // 2 frames and half a second of the codec rate
  size_t write = 0;
  size_t fill = 0;
  std::vector<int16_t> near_input;  // one frame each
  std::vector<int16_t> output;      // the far-end frame cut for the processor
  uint64_t delay_samples = 0;

  static FarEndHistory create(std::unique_ptr<FrameProcessor> processor, uint64_t frame_samples, uint32_t rate,
                              Duration render_delay);
  // Empties the ring; the processor and the delay stay.
  void clear();
};

}  // namespace tovrek::session
