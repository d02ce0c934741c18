#pragma once
// A test tone and how much of a frame is that tone.
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace tovrek::testing {

// The share of a frame's energy in the bin at `hz` (Goertzel over the frame).
inline double media_tone_share(std::span<const int16_t> frame, double hz, double rate) {
  const double w = 2 * std::numbers::pi * hz / rate;
  std::complex<double> sum;
  double energy = 0;
  for (size_t n = 0; n < frame.size(); ++n) {
    sum += double(frame[n]) * std::polar(1.0, -w * double(n));
    energy += double(frame[n]) * double(frame[n]);
  }
  if (energy == 0) return 0;
  // A pure sine of N samples gives |sum|^2 = N^2 A^2 / 4 and energy N A^2 / 2.
  return 2 * std::norm(sum) / (double(frame.size()) * energy);
}

// `n` samples of a sine at `hz`, amplitude 8000, from sample `offset` on.
inline std::vector<int16_t> media_sine(size_t n, double hz, double rate, size_t offset) {
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i)
    out[i] = static_cast<int16_t>(std::lround(8000 * std::sin(2 * std::numbers::pi * hz * double(i + offset) / rate)));
  return out;
}

}  // namespace tovrek::testing
