#pragma once
// Deterministic test signals.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace tovrek::media::test {

// A speech-like signal: syllables at about 4 Hz, a voiced part whose pitch
// glides between 100 and 200 Hz with harmonics shaped by two formants, and
// noisy fricative bursts between syllables. `peak` bounds the magnitude.
inline std::vector<std::int16_t> speech_like(std::size_t n, double rate, double peak) {
  std::vector<std::int16_t> out(n);
  std::uint32_t lcg = 12345;
  double phase = 0;
  double hp_prev_in = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double syllable = std::sin(2 * std::numbers::pi * 4.1 * t);
    const double voiced = std::max(0.0, syllable);
    const double unvoiced = std::max(0.0, -syllable) * 0.6;
    const double pitch = 150 + 50 * std::sin(2 * std::numbers::pi * 0.9 * t);
    phase += 2 * std::numbers::pi * pitch / rate;
    double v = 0;
    for (int h = 1; h <= 20; ++h) {
      const double f = h * pitch;
      if (f > rate / 2 - 200) break;
      const double formant =
          1.0 / (1 + std::pow((f - 700) / 300, 2)) + 0.5 / (1 + std::pow((f - 1800 - 400 * syllable) / 400, 2));
      v += formant * std::sin(h * phase) / std::sqrt(h);
    }
    lcg = lcg * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(lcg >> 8) / 16777216.0) * 2 - 1;
    const double fricative = noise - hp_prev_in;  // first difference: a high-pass tilt
    hp_prev_in = noise;
    const double s = 0.55 * voiced * v + 0.35 * unvoiced * fricative + 0.01 * noise;
    out[i] = static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0, 1.0) * peak));
  }
  return out;
}

}  // namespace tovrek::media::test
