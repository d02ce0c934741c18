#include "tovrek-media/inband/beep.hpp"

#include <algorithm>
#include <cmath>

#include "tovrek-media/inband/analysis.hpp"

namespace tovrek::media {

BeepDetector::BeepDetector(bool wideband, BeepConfig config)
    : config_(config),
      rate_hz_(wideband ? 16000.0 : 8000.0),
      frame_len_(wideband ? 160 : 80),
      beep_power_min_(sine_power_at_dbm0(config.min_level_dbm0)),
      purity_(power_ratio(config.purity_db)),
      lag_(wideband ? 4 : 2) {
  if (config_.beep_min_ms == 0) config_.beep_min_ms = 120;
  if (config_.beep_max_ms == 0) config_.beep_max_ms = 3000;
}

std::pair<bool, double> BeepDetector::test_frame() const {
  const double s0 = sums_[0], s1 = sums_[1], s2 = sums_[2], s3 = sums_[3], s4 = sums_[4], s5 = sums_[5], s6 = sums_[6];
  if (s0 / double(frame_len_) < beep_power_min_) return {false, 0};
  if (s1 <= 0 || s4 <= 0) return {false, 0};
  const double a = s2 / s1;
  if (std::max(s3 - s2 * a, 0.0) * purity_ > s0) return {false, 0};
  if (std::max(s6 - s5 * s5 / s4, 0.0) * purity_ > s0) return {false, 0};
  const double f = std::acos(std::clamp(a / 2, -1.0, 1.0)) * rate_hz_ / (2 * M_PI);
  return {f >= config_.min_hz && f <= config_.max_hz, f};
}

void BeepDetector::push(std::span<const int16_t> samples, std::vector<BeepReport>& beeps) {
  const size_t d = lag_;
  for (int16_t sample : samples) {
    const double x = sample;
    const double x1 = history_[0], x2 = history_[1];
    const double xd = history_[d - 1], x2d = history_[2 * d - 1];
    sums_[0] += x * x;
    sums_[1] += x1 * x1;
    sums_[2] += (x + x2) * x1;
    sums_[3] += (x + x2) * (x + x2);
    sums_[4] += xd * xd;
    sums_[5] += (x + x2d) * xd;
    sums_[6] += (x + x2d) * (x + x2d);
    std::copy_backward(history_.begin(), history_.end() - 1, history_.end());
    history_[0] = x;
    if (++count_ == frame_len_) end_frame(beeps);
  }
}

void BeepDetector::end_frame(std::vector<BeepReport>& beeps) {
  auto [tonal, f] = test_frame();
  sums_ = {};
  count_ = 0;
  const uint64_t j = frame_index_++;
  auto finish = [&] {
    const uint64_t length = frames_ * frame_len_;
    const double ms = double(length) / (rate_hz_ / 1000.0);
    if (ms >= config_.beep_min_ms && ms <= config_.beep_max_ms)
      beeps.push_back(BeepReport{static_cast<uint32_t>(f_sum_ / double(frames_)), start_, start_ + length});
    in_beep_ = false;
  };
  if (in_beep_ && (!tonal || std::fabs(f - f0_) > config_.max_drift * f0_)) finish();
  if (!in_beep_) {
    if (tonal) {
      in_beep_ = true;
      start_ = j * frame_len_;
      frames_ = 1;
      f0_ = f;
      f_sum_ = f;
    }
    return;
  }
  frames_ += 1;
  f_sum_ += f;
}

}  // namespace tovrek::media
