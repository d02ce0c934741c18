#pragma once
// The single tone that ends a machine's greeting: a per-frame purity test on
// two linear predictors of the tone, and tracking of its frequency and length.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tovrek::media {

struct BeepConfig {
  double min_hz = 400;
  double max_hz = 2000;
  double min_level_dbm0 = -35;
  double purity_db = 15;
  double max_drift = 0.02;
  uint32_t beep_min_ms = 120;
  uint32_t beep_max_ms = 3000;
};

struct BeepReport {
  uint32_t frequency_hz;
  uint64_t start;  // samples
  uint64_t end;
  bool operator==(const BeepReport&) const = default;
};

class BeepDetector {
 public:
  BeepDetector(bool wideband, BeepConfig config);

  // Feeds received samples; beeps found are appended.
  void push(std::span<const int16_t> samples, std::vector<BeepReport>& beeps);
  // The verdict on the sums of one frame: (tonal, frequency).
  std::pair<bool, double> test_frame() const;

 private:
  void end_frame(std::vector<BeepReport>& beeps);

  BeepConfig config_;
  double rate_hz_;
  size_t frame_len_;
  double beep_power_min_;
  double purity_;
  size_t lag_;
  std::array<double, 8> history_{};  // history_[k] is x[n-1-k]
  std::array<double, 7> sums_{};
  size_t count_ = 0;
  uint64_t frame_index_ = 0;
  bool in_beep_ = false;
  uint64_t start_ = 0;
  uint64_t frames_ = 0;
  double f0_ = 0, f_sum_ = 0;
};

}  // namespace tovrek::media
