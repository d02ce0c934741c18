#pragma once
// Frame-by-frame judgements of a call's audio: noise versus activity (with an
// adapting noise floor), and whether a person or a machine answered.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tovrek::media {

class FrameClassifier {
 public:
  explicit FrameClassifier(uint32_t hangover_samples = 0) : hangover_(hangover_samples) {}

  // True when the frame is noise.
  bool classify_frame(std::span<const int16_t> frame);

  int64_t floor() const { return floor_; }
  bool primed() const { return primed_; }

 private:
  uint32_t hangover_;
  uint32_t hold_ = 0;
  int64_t floor_ = 25;
  bool primed_ = false;
};

struct AmdConfig {
  uint32_t max_initial_silence_ms = 3000;
  uint32_t max_greeting_ms = 1600;
  uint32_t silence_after_greeting_ms = 700;
  uint32_t max_words = 4;
  uint32_t min_word_ms = 120;
  uint32_t min_word_gap_ms = 60;
  uint32_t max_decision_ms = 6000;
  uint32_t min_speech_above_floor_db = 6;
};

struct AmdVerdict {
  enum class Reason : uint8_t { ShortGreeting = 0, TooManyWords = 1, LongGreeting = 2, InitialSilence = 3, Timeout = 4 };
  enum class Verdict : uint8_t { Human = 0, Machine = 1, NotSure = 2 };
  uint64_t after = 0;  // samples from the start to the decision
  uint32_t initial_silence_ms = 0;
  uint32_t greeting_ms = 0;
  uint32_t words = 0;
  Reason reason = Reason::Timeout;
  Verdict verdict = Verdict::NotSure;
  bool operator==(const AmdVerdict&) const = default;
};

class AnsweringMachineDetector {
 public:
  AnsweringMachineDetector(bool wideband, AmdConfig config);

  // The verdict once decided; the same verdict on every later call.
  std::optional<AmdVerdict> push(std::span<const int16_t> samples);

 private:
  void judge_frame();

  AmdConfig config_;
  std::vector<int16_t> frame_;
  size_t frame_len_;
  FrameClassifier classifier_{0};
  double speech_ratio_;
  uint64_t frames_ = 0;
  uint32_t speech_run_ = 0, silence_run_ = 0;
  uint64_t last_speech_ = 0;
  bool in_word_ = false;
  uint32_t words_ = 0;
  bool first_word_seen_ = false;
  uint64_t first_word_start_ = 0;
  std::optional<AmdVerdict> verdict_;
};

}  // namespace tovrek::media
