#pragma once
// Plays a TonePlan: a repeating list of segments, each a set of frequencies
// sounded together for `on` samples and then silent for `off` samples.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tovrek-media/tone/oscillator.hpp"

namespace tovrek::media {

struct ToneSegment {
  std::vector<double> frequencies;  // Hz
  std::uint32_t on = 0;             // samples
  std::uint32_t off = 0;            // samples
};

class ToneGenerator;

struct TonePlan {
  std::vector<ToneSegment> segments;

  // A generator for one frequency sounded for on_ms and silent for off_ms, the
  // milliseconds counted as floor(rate / 1000) samples each.
  static ToneGenerator single(std::uint32_t rate, std::uint32_t on_ms, std::uint32_t off_ms, double frequency_hz,
                              double level_dbm0);
};

class ToneGenerator {
 public:
  // Every frequency of the plan sounds at level_dbm0.
  ToneGenerator(std::uint32_t rate, TonePlan plan, double level_dbm0);

  // Fills the whole slice; allocates nothing.
  void next_block(std::span<std::int16_t> out);

  const TonePlan& plan() const { return plan_; }
  std::size_t segment() const { return segment_; }
  std::uint32_t position() const { return position_; }

 private:
  void tune();

  TonePlan plan_;
  std::vector<Oscillator> oscillators_;  // as many as the widest segment's frequencies
  double amp_;
  std::size_t segment_ = 0;
  std::uint32_t position_ = 0;
  std::uint32_t rate_;
};

}  // namespace tovrek::media
