#pragma once
// A first-in first-out queue of samples at its output rate, fed at its input rate through a
// sample-rate converter (none when the rates are equal or the pair is refused: samples
// then pass unconverted). Storage is reused; it grows only when a push needs more room.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tovrek-media/resample.hpp"

namespace tovrek::audio {

class ConvertQueue {
 public:
  ConvertQueue() = default;
  ConvertQueue(uint32_t rate_in, uint32_t rate_out);

  // Converts and appends; answers how many samples were appended.
  size_t push(std::span<const int16_t> samples);
  // Moves the oldest destination.size() samples out; false (nothing moved) when fewer are held.
  bool pop(std::span<int16_t> destination);
  size_t size() const { return length_; }
  void clear() { head_ = length_ = 0; }
  // Clears the converter's history and phase.
  void reset_converter();
  bool converts() const { return resampler_.has_value(); }

 private:
  void append(std::span<const int16_t> samples);

  std::vector<int16_t> storage_;
  size_t head_ = 0;
  size_t length_ = 0;
  std::vector<int16_t> scratch_;
  std::optional<media::Resampler> resampler_;
  uint64_t ratio_out_ = 1;  // the converter's rate ratio out / in, in lowest terms
  uint64_t ratio_in_ = 1;
};

}  // namespace tovrek::audio
