#pragma once
// Gain, mute and a peak level over 100 ms windows, applied to 16-bit samples in place.
// Shared without a lock between the device callbacks, the pump, the exports and the local
// conference: every field is its own relaxed atomic, so a reader may see fields from
// different moments, and nothing here blocks or allocates.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

namespace tovrek::audio {

inline constexpr uint16_t kUnityGain = 256;
inline constexpr uint16_t kMaxGain = 1024;

// Samples per 100 ms at `rate`: rate / 1000 * 100 (division first), 100 below 1000 Hz.
constexpr uint32_t meter_window_for_rate(uint32_t rate) { return rate < 1000 ? 100 : rate / 1000 * 100; }

// The host's linear factor in steps of 1/256: nearest, halves away from zero, then
// 0..1024. NaN gives 0.
uint16_t gain_to_q8(float factor);

class GainMeter {
 public:
  explicit GainMeter(uint32_t window, uint16_t gain = kUnityGain) {
    set_window(window);
    set_gain(gain);
  }
  GainMeter(const GainMeter&) = delete;
  GainMeter& operator=(const GainMeter&) = delete;

  // A window of 0 becomes 1.
  void set_window(uint32_t n) { window_.store(n == 0 ? 1 : n, std::memory_order_relaxed); }
  uint32_t window() const { return window_.load(std::memory_order_relaxed); }
  // Applies gain and mute to `samples` and counts `n` samples of time towards the window.
  void apply(std::span<int16_t> samples, uint64_t n);
  void apply(std::span<int16_t> samples) { apply(samples, samples.size()); }
  // The larger of the current window's peak and the last completed window's.
  uint16_t level() const;
  // Peaks and count to 0; gain, mute and window stay.
  void reset();

  uint16_t gain() const { return gain_.load(std::memory_order_relaxed); }
  void set_gain(uint16_t g) { gain_.store(g, std::memory_order_relaxed); }
  bool muted() const { return muted_.load(std::memory_order_relaxed); }
  void set_muted(bool m) { muted_.store(m, std::memory_order_relaxed); }
  uint32_t counted() const { return counted_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> window_{1};
  std::atomic<uint32_t> counted_{0};
  std::atomic<uint16_t> gain_{kUnityGain};
  std::atomic<uint16_t> peak_{0};
  std::atomic<uint16_t> last_peak_{0};
  std::atomic<bool> muted_{false};
};

using SharedGainMeter = std::shared_ptr<GainMeter>;

inline SharedGainMeter make_gain_meter(uint32_t window, uint16_t gain = kUnityGain) {
  return std::make_shared<GainMeter>(window, gain);
}
inline uint16_t shared_meter_level(const SharedGainMeter& m) { return m->level(); }
inline void shared_meter_set_gain(const SharedGainMeter& m, uint16_t g) { m->set_gain(g); }
inline void shared_meter_set_muted(const SharedGainMeter& m, bool muted) { m->set_muted(muted); }

// The two meters of one call, [send, receive], for a local conference that meters the
// call's audio in place of the pump. Letting go of the tap resets both, send first.
class MeterTap {
 public:
  MeterTap(SharedGainMeter send, SharedGainMeter receive) : send_(std::move(send)), receive_(std::move(receive)) {}
  MeterTap(const MeterTap&) = delete;
  MeterTap& operator=(const MeterTap&) = delete;
  ~MeterTap();

  // A frame of the call's received audio at `rate`.
  void meter_receive(std::span<int16_t> samples, uint32_t rate);
  // A frame the call is about to be sent, at `rate`.
  void meter_send(std::span<int16_t> samples, uint32_t rate);

 private:
  SharedGainMeter send_;
  SharedGainMeter receive_;
};

}  // namespace tovrek::audio
