#include "tovrek-media/tone/tone_generator.hpp"

#include <algorithm>
#include <cmath>

#include "tovrek-media/levels.hpp"

namespace tovrek::media {

ToneGenerator TonePlan::single(std::uint32_t rate, std::uint32_t on_ms, std::uint32_t off_ms, double frequency_hz,
                               double level_dbm0) {
  const std::uint32_t per_ms = rate / 1000;
  TonePlan plan;
  plan.segments.push_back(ToneSegment{{frequency_hz}, on_ms * per_ms, off_ms * per_ms});
  return ToneGenerator(rate, std::move(plan), level_dbm0);
}

ToneGenerator::ToneGenerator(std::uint32_t rate, TonePlan plan, double level_dbm0)
    : plan_(std::move(plan)), amp_(dbm0_to_amplitude(level_dbm0)), rate_(rate) {
  std::size_t widest = 0;
  for (const auto& s : plan_.segments) widest = std::max(widest, s.frequencies.size());
  oscillators_.resize(widest);
  tune();
}

// Points the oscillators at the current segment. One already on the same
// frequency and sounding keeps its phase, so a repeated beep continues where
// the last one stopped.
void ToneGenerator::tune() {
  if (plan_.segments.empty()) return;
  const auto& freqs = plan_.segments[segment_].frequencies;
  for (std::size_t k = 0; k < oscillators_.size(); ++k) {
    Oscillator& o = oscillators_[k];
    if (k >= freqs.size()) {
      o = Oscillator{};
      continue;
    }
    const std::complex<double> rot = Oscillator::rotation(freqs[k], rate_);
    const bool same = std::abs(o.rot.real() - rot.real()) <= 1e-12 && std::abs(o.rot.imag() - rot.imag()) <= 1e-12;
    if (same && o.amp > 0) continue;
    o = Oscillator{.rot = rot, .amp = amp_};
  }
}

void ToneGenerator::next_block(std::span<std::int16_t> out) {
  if (plan_.segments.empty()) {
    std::fill(out.begin(), out.end(), 0);
    return;
  }
  for (auto& sample : out) {
    const ToneSegment& seg = plan_.segments[segment_];
    if (position_ < seg.on) {
      double sum = 0;
      for (auto& o : oscillators_) sum += o.step();
      sample = tone_sample(sum);
    } else {
      sample = 0;
    }
    ++position_;
    if (position_ >= std::uint64_t{seg.on} + seg.off) {
      position_ = 0;
      segment_ = (segment_ + 1) % plan_.segments.size();
      tune();
    }
  }
}

}  // namespace tovrek::media
