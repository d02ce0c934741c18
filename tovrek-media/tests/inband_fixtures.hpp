#pragma once
// Synthesised test signals for the in-band detectors: sines at dBm0 levels,
// tone pairs, silence and noise, concatenated into one stream.
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace tovrek::media::fixtures {

inline double amplitude_at_dbm0(double dbm0) { return std::pow(10.0, (dbm0 - 3.14) / 20.0) * 32768.0; }

class Signal {
 public:
  explicit Signal(uint32_t rate) : rate_(rate) {}

  // Adds `ms` of the sum of the given sines (frequency, level in dBm0).
  Signal& tones(double ms, std::initializer_list<std::pair<double, double>> parts) {
    size_t n = samples_for(ms);
    for (size_t i = 0; i < n; ++i, ++t_) {
      double v = 0;
      for (auto [f, level] : parts) v += amplitude_at_dbm0(level) * std::sin(2 * M_PI * f * double(t_) / rate_);
      push(v);
    }
    return *this;
  }
  Signal& silence(double ms) {
    size_t n = samples_for(ms);
    for (size_t i = 0; i < n; ++i, ++t_) push(0);
    return *this;
  }
  // Deterministic white-ish noise at roughly the given RMS.
  Signal& noise(double ms, double rms) {
    size_t n = samples_for(ms);
    for (size_t i = 0; i < n; ++i, ++t_) {
      seed_ = seed_ * 6364136223846793005ull + 1442695040888963407ull;
      double u = double(seed_ >> 11) / double(1ull << 53) * 2 - 1;
      push(u * rms * 1.7320508);
    }
    return *this;
  }
  const std::vector<int16_t>& samples() const { return s_; }
  size_t size() const { return s_.size(); }
  uint32_t rate() const { return rate_; }

 private:
  size_t samples_for(double ms) const { return static_cast<size_t>(std::lround(ms * rate_ / 1000.0)); }
  void push(double v) { s_.push_back(static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)))); }
  uint32_t rate_;
  uint64_t t_ = 0;
  uint64_t seed_ = 12345;
  std::vector<int16_t> s_;
};

}  // namespace tovrek::media::fixtures
