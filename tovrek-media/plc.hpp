#pragma once
// Packet loss concealment for codecs without their own (G.711, G.722, L16):
// repeats the last pitch period of the decoded history with a fade to silence
// over 480 samples, smoothing every seam, and cross-fades back into received
// audio when it resumes. Integer arithmetic only; no allocation.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tovrek::media {

// Q15 smoothstep weight of t in 0..32768.
int32_t smoothstep_q15(int32_t t);

struct PitchEstimate {
  uint32_t lag = 0;      // 20..160 samples
  uint32_t divisor = 1;  // how many fundamental periods the lag spans
  bool operator==(const PitchEstimate&) const = default;
};

struct ConcealGenerator {
  std::array<int16_t, 160> period_buf{};
  uint32_t period = 1;
  uint32_t pos = 0;
  uint32_t seam_len = 0;
  uint32_t count = 0;
  int32_t delta = 0;
  int32_t gain = 0;
  int32_t prev_gain = 32768;
};

// One concealed sample; advances the generator.
int16_t plc_next_sample(ConcealGenerator& g);

class Plc {
 public:
  enum class Mode : uint8_t { Passing, Concealing };

  // Every decoded frame passes through here (faded in after a gap).
  void push_frame(std::span<int16_t> frame);
  // A frame whose audio is missing (lost, or undecodable).
  void conceal_missing(std::span<int16_t> out) { conceal(out, true); }
  // A frame that playout inserts to grow its delay; no audio is missing.
  void conceal_inserted(std::span<int16_t> out) { conceal(out, false); }
  void conceal(std::span<int16_t> out, bool restart);

  Mode mode() const { return mode_; }
  bool restart() const { return restart_; }
  const std::optional<PitchEstimate>& estimate() const { return estimate_; }
  const ConcealGenerator& generator() const { return generator_; }
  // The decoded history, oldest first.
  std::vector<int16_t> history() const;

 private:
  static constexpr uint32_t kHistory = 320;
  void update_history(std::span<const int16_t> frame);
  // The history oldest first into `out`; its length.
  uint32_t linear_history(std::span<int16_t, kHistory> out) const;
  uint32_t choose_period(const int16_t* history, uint32_t h);

  // What every decoded frame reads and writes, the mode and the history's
  // ring, first: a frame writes its samples over the oldest in place.
  Mode mode_ = Mode::Passing;
  bool restart_ = false;
  uint16_t history_len_ = 0;
  uint16_t history_end_ = 0;  // where the next sample goes
  std::array<int16_t, kHistory> history_{};
  std::optional<PitchEstimate> estimate_;
  ConcealGenerator generator_;
};

}  // namespace tovrek::media
