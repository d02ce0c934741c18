#pragma once
// The ringing tone the pump plays: shared immutable samples at their own rate, played from
// the start once or repeated without a gap, converted to whichever output it is rendered on.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tovrek-audio/convert_queue.hpp"

namespace tovrek::audio {

using ToneSamples = std::shared_ptr<const std::vector<int16_t>>;

class RingTone {
 public:
  RingTone(ToneSamples samples, uint32_t rate, uint32_t repeat);

  // Fills `block` (already zeroed by the caller) at `output_rate`; false once the tone has ended.
  bool render(uint32_t output_rate, std::span<int16_t> block);

 private:
  ToneSamples samples_;
  uint32_t rate_;
  uint32_t repeat_;
  uint64_t position_ = 0;
  ConvertQueue queue_;
  uint32_t output_rate_;
};

}  // namespace tovrek::audio
