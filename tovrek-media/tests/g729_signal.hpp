#pragma once
// A speech-like test signal: voiced syllables (a gliding pitch with formant-shaped
// harmonics and a syllable envelope), unvoiced bursts and low-level pauses.
#include <cmath>
#include <cstdint>
#include <vector>

namespace g729_test {

inline std::vector<int16_t> speech_like(int frames, uint32_t seed = 1) {
  std::vector<int16_t> out(static_cast<std::size_t>(frames) * 80);
  const double pi = 3.14159265358979323846;
  double phase = 0;
  uint32_t lcg = seed;
  auto noise = [&] {
    lcg = lcg * 1664525u + 1013904223u;
    return static_cast<double>(static_cast<int32_t>(lcg)) / 2147483648.0;
  };
  const double formants[3] = {550, 1500, 2500};
  for (std::size_t n = 0; n < out.size(); ++n) {
    const double t = static_cast<double>(n) / 8000.0;
    const double cycle = std::fmod(t, 0.9);  // 900 ms: syllable, burst, pause
    double v = 0;
    if (cycle < 0.45) {
      const double f0 = 110 + 40 * std::sin(2 * pi * 1.3 * t) + 30 * cycle;
      phase += 2 * pi * f0 / 8000.0;
      const double env = std::sin(pi * cycle / 0.45);
      for (int h = 1; h * f0 < 3600; ++h) {
        double w = 0;
        for (double f : formants) w += 1.0 / (1.0 + std::pow((h * f0 - f) / 120.0, 2));
        v += w * std::sin(h * phase) / std::sqrt(h);
      }
      v = 5000 * env * v + 200 * noise();
    } else if (cycle < 0.55) {
      v = 2500 * std::sin(pi * (cycle - 0.45) / 0.1) * noise();
    } else {
      v = 30 * noise();
    }
    v = std::fmax(-32768.0, std::fmin(32767.0, std::round(v)));
    out[n] = static_cast<int16_t>(v);
  }
  return out;
}

}  // namespace g729_test
