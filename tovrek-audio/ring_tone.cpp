#include "tovrek-audio/ring_tone.hpp"

#include <algorithm>

namespace tovrek::audio {

RingTone::RingTone(ToneSamples samples, uint32_t rate, uint32_t repeat)
    : samples_(std::move(samples)), rate_(rate), repeat_(repeat), queue_(rate, rate), output_rate_(rate) {
  if (!samples_) samples_ = std::make_shared<const std::vector<int16_t>>();
}

bool RingTone::render(uint32_t output_rate, std::span<int16_t> block) {
  if (output_rate != output_rate_) {
    queue_ = ConvertQueue(rate_, output_rate);
    output_rate_ = output_rate;
  }
  const std::vector<int16_t>& tone = *samples_;
  const uint64_t end = tone.size();
  const uint64_t chunk = std::max<uint64_t>(rate_ / 50, 1);
  bool ended = false;
  uint64_t swallowed = 0;
  while (queue_.size() < block.size()) {
    if (tone.empty()) return false;
    if (position_ >= end) {
      if (repeat_ == 0) {
        ended = true;
        break;
      }
      position_ = 0;
    }
    uint64_t stop = std::min(end, position_ + chunk);
    uint64_t position_before = position_;
    size_t added = queue_.push(std::span<const int16_t>(tone.data() + position_, stop - position_));
    position_ = stop;
    // A converter that keeps producing nothing must not hold the pump here for ever (a working
    // one, with at most 65536 coefficients, never swallows that much).
    swallowed = added == 0 ? swallowed + (stop - position_before) : 0;
    if (swallowed > 65536) break;
  }
  if (ended) {
    if (queue_.size() == 0) return false;
    size_t n = std::min(queue_.size(), block.size());
    queue_.pop(block.first(n));
    std::fill(block.begin() + static_cast<ptrdiff_t>(n), block.end(), int16_t{0});
    return true;
  }
  size_t n = std::min(queue_.size(), block.size());
  queue_.pop(block.first(n));
  return true;
}

}  // namespace tovrek::audio
