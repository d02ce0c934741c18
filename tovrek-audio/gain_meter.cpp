#include "tovrek-audio/gain_meter.hpp"

#include <algorithm>
#include <cmath>

namespace tovrek::audio {

uint16_t gain_to_q8(float factor) {
  if (std::isnan(factor)) return 0;
  double scaled = std::round(static_cast<double>(factor) * 256.0);  // halves away from zero
  scaled = std::clamp(scaled, 0.0, 65535.0);
  return static_cast<uint16_t>(std::min(scaled, static_cast<double>(kMaxGain)));
}

void GainMeter::apply(std::span<int16_t> samples, uint64_t n) {
  const int32_t g = muted() ? 0 : gain();
  uint32_t block_peak = 0;
  for (int16_t& s : samples) {
    int32_t v = (int32_t{s} * g) >> 8;  // arithmetic: toward negative infinity
    int32_t out = std::clamp<int32_t>(v, -32768, 32767);
    s = static_cast<int16_t>(out);
    block_peak = std::max<uint32_t>(block_peak, static_cast<uint32_t>(out < 0 ? -out : out));
  }
  uint64_t c = uint64_t{counted_.load(std::memory_order_relaxed)} + n;
  uint32_t counted = c > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(c);
  uint16_t p = std::max<uint16_t>(peak_.load(std::memory_order_relaxed), static_cast<uint16_t>(block_peak));
  if (counted < window()) {
    peak_.store(p, std::memory_order_relaxed);
    counted_.store(counted, std::memory_order_relaxed);
  } else {
    last_peak_.store(p, std::memory_order_relaxed);
    peak_.store(0, std::memory_order_relaxed);
    counted_.store(0, std::memory_order_relaxed);
  }
}

uint16_t GainMeter::level() const {
  return std::max(peak_.load(std::memory_order_relaxed), last_peak_.load(std::memory_order_relaxed));
}

void GainMeter::reset() {
  peak_.store(0, std::memory_order_relaxed);
  last_peak_.store(0, std::memory_order_relaxed);
  counted_.store(0, std::memory_order_relaxed);
}

MeterTap::~MeterTap() {
  send_->reset();
  receive_->reset();
}

void MeterTap::meter_receive(std::span<int16_t> samples, uint32_t rate) {
  receive_->set_window(meter_window_for_rate(rate));
  receive_->apply(samples);
}

void MeterTap::meter_send(std::span<int16_t> samples, uint32_t rate) {
  send_->set_window(meter_window_for_rate(rate));
  send_->apply(samples);
}

}  // namespace tovrek::audio
