#include "tovrek-media/inband/activity.hpp"

#include <algorithm>
#include <cmath>

#include "tovrek-media/inband/sample_sums.hpp"

namespace tovrek::media {
namespace {

constexpr int64_t kMinFloor = 25;

uint64_t frames_of(uint32_t ms) { return (uint64_t{ms} + 9) / 10; }

uint32_t capped_u32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

}  // namespace

bool FrameClassifier::classify_frame(std::span<const int16_t> frame) {
  const size_t n = frame.size();
  if (n < 2) return false;
  // Every played frame is classified, the jitter buffer adapting in pauses.
  const auto [energy, crossings] = squares_and_crossings(frame);
  const int64_t p = energy / int64_t(n);
  const int64_t f = std::max(floor_, kMinFloor);
  const bool noise_like = 2 * p < 3 * f && (p <= f || 8 * crossings < 3 * (n - 1));
  if (!noise_like) {
    hold_ = hangover_;
    if (!primed_) {
      floor_ = std::max(p, kMinFloor);
      primed_ = true;
    }
    return false;
  }
  const uint32_t h = hold_;
  hold_ = h > n ? h - uint32_t(n) : 0;
  if (!primed_) {
    floor_ = std::max(p, kMinFloor);
    primed_ = true;
    return h <= n;
  }
  if (h > n) return false;
  int64_t step = p < floor_ ? (p - floor_) / 8 : (p - floor_) / 32;
  if (step == 0) step = p < floor_ ? -1 : 1;
  floor_ = std::max(floor_ + step, kMinFloor);
  return true;
}

AnsweringMachineDetector::AnsweringMachineDetector(bool wideband, AmdConfig config)
    : config_(config),
      frame_len_(wideband ? 160 : 80),
      speech_ratio_(std::pow(10.0, double(config.min_speech_above_floor_db) / 10.0)) {
  frame_.reserve(frame_len_);
}

std::optional<AmdVerdict> AnsweringMachineDetector::push(std::span<const int16_t> samples) {
  for (int16_t x : samples) {
    if (verdict_) break;
    frame_.push_back(x);
    if (frame_.size() == frame_len_) {
      judge_frame();
      frame_.clear();
    }
  }
  return verdict_;
}

void AnsweringMachineDetector::judge_frame() {
  frames_ += 1;
  const uint64_t i = frames_ - 1;
  const bool noise = classifier_.classify_frame(frame_);
  double energy = 0;
  for (int16_t x : frame_) energy += double(x) * x;
  const double mean = energy / double(frame_.size());
  const double floor = double(std::min<int64_t>(classifier_.floor(), INT32_MAX));
  const bool silence = noise || mean < speech_ratio_ * floor;

  if (!silence) {
    silence_run_ = 0;
    speech_run_ += 1;
    if (!in_word_) {
      if (speech_run_ >= std::max<uint64_t>(frames_of(config_.min_word_ms), 1)) {
        in_word_ = true;
        words_ += 1;
        last_speech_ = i;
        if (!first_word_seen_) {
          first_word_seen_ = true;
          first_word_start_ = i - speech_run_ + 1;
        }
      }
    } else {
      last_speech_ = i;
    }
  } else {
    silence_run_ += 1;
    if (silence_run_ >= frames_of(config_.min_word_gap_ms)) {
      in_word_ = false;
      speech_run_ = 0;
    }
  }

  const uint64_t greeting = first_word_seen_ ? last_speech_ - first_word_start_ + 1 : 0;
  std::optional<std::pair<AmdVerdict::Verdict, AmdVerdict::Reason>> decision;
  using V = AmdVerdict::Verdict;
  using R = AmdVerdict::Reason;
  if (words_ > config_.max_words)
    decision = {V::Machine, R::TooManyWords};
  else if (greeting > frames_of(config_.max_greeting_ms))
    decision = {V::Machine, R::LongGreeting};
  else if (words_ > 0 && silence_run_ >= frames_of(config_.silence_after_greeting_ms))
    decision = {V::Human, R::ShortGreeting};
  else if (!first_word_seen_ && frames_ >= frames_of(config_.max_initial_silence_ms))
    decision = {V::NotSure, R::InitialSilence};
  else if (frames_ >= frames_of(config_.max_decision_ms))
    decision = {V::NotSure, R::Timeout};
  if (!decision) return;
  AmdVerdict v;
  v.after = frame_len_ * frames_;
  v.initial_silence_ms = capped_u32(10 * (first_word_seen_ ? first_word_start_ : frames_));
  v.greeting_ms = capped_u32(10 * greeting);
  v.words = words_;
  v.verdict = decision->first;
  v.reason = decision->second;
  verdict_ = v;
}

}  // namespace tovrek::media
