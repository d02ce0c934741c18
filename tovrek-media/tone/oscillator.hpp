#pragma once
// A complex-phasor sine oscillator: z turns by rot each sample and is pulled
// back to the unit circle by one Newton step, so it neither drifts nor needs a
// sine per sample.
#include <complex>
#include <cstdint>

namespace tovrek::media {

struct Oscillator {
  std::complex<double> z{1.0, 0.0};
  std::complex<double> rot{1.0, 0.0};  // (cos w, sin w), w = 2 pi f / rate
  double amp = 0.0;

  // rot for a frequency at a sample rate (a rate of 0 counts as 1).
  static std::complex<double> rotation(double frequency_hz, std::uint32_t rate);
  // The contribution amp x Im(z) taken before the step, then one step.
  double step();
};

// A sum of contributions as a sample: rounded half away from zero, clamped to
// 16 bits; a sum that is not a number gives 0.
std::int16_t tone_sample(double sum);

}  // namespace tovrek::media
