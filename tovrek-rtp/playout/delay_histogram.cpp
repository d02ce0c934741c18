/*
 * Keeps a decaying histogram of how far each packet's transit time lies above the recent minimum,
 * and reads a buffer depth from it. An update settles the frame length and the minimum before it
 * picks a bucket, since the bucket index depends on both. Transit times wrap at 32 bits, so they
 * are compared by signed difference.
 */
#include "tovrek-rtp/playout/delay_histogram.hpp"
#include "tovrek-rtp/saturating.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace tovrek::rtp {
namespace {

// Wrapping comparison of two transit times.
bool transit_before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }

std::optional<uint32_t> lower(std::optional<uint32_t> a, std::optional<uint32_t> b) {
  if (!a) return b;
  if (!b) return a;
  return transit_before(*b, *a) ? b : a;
}

}  // namespace

uint32_t clamp_depth(uint32_t value, uint32_t min, uint32_t max) {
  // std::clamp has undefined behaviour when min exceeds max, so that is refused first.
  if (min > max) throw std::logic_error(fmt::format("min > max. min = {}, max = {}", min, max));
  return std::clamp(value, min, max);
}

DelayHistogram::DelayHistogram(uint32_t clock_rate, uint32_t frame) {
  max_step = std::max<uint32_t>(clock_rate, 1);
  // At least 1, because update divides by it.
  frame_duration = std::max<uint32_t>(frame, 1);
}

void DelayHistogram::update(uint16_t s, uint32_t t, uint32_t x, bool marker, uint16_t target) {
  decay_count = sat_inc(decay_count);
  since_change = sat_inc(since_change);

  // A frame duration is learnt from three equal timestamp steps between consecutive packets.
  if (have_last_sequence && static_cast<uint16_t>(last_sequence + 1) == s && t != last_timestamp) {
    uint32_t step = t - last_timestamp;
    // max_step is one second of clock ticks; a timestamp going slightly backwards wraps to a huge
    // step and is ignored here.
    if (step <= max_step) {
      if (step_repeats > 0 && step == candidate_step) {
        if (step_repeats < 255) ++step_repeats;
      } else {
        candidate_step = step;
        step_repeats = 1;
      }
      // The old counts are in units of the old frame length, so they are dropped.
      if (step_repeats >= 3 && step != frame_duration) {
        frame_duration = step;
        buckets.fill(0);
        total = 0;
      }
    }
  }
  last_sequence = s;
  last_timestamp = t;
  have_last_sequence = 1;

  // A talk spurt that starts well above the minimum means the path changed: learn the minimum again.
  if (marker) {
    if (auto base = lower(window_min, previous_window_min)) {
      int32_t above = static_cast<int32_t>(x - *base);
      uint64_t limit = std::min<uint64_t>(uint64_t{target} * frame_duration, UINT32_MAX);
      if (above >= 0 && static_cast<uint64_t>(above) > limit) {
        window_min.reset();
        previous_window_min.reset();
        window_count = 0;
      }
    }
  }

  if (have_transit) {
    int64_t d = static_cast<int32_t>(x - last_transit);
    if (d < 0) d = -d;
    // jitter16 holds 16 times the jitter: from 0, a difference of 160 gives 160, and a following
    // difference of 0 gives 160 - 168 / 16 = 150.
    int64_t j = int64_t{jitter16} + d - ((int64_t{jitter16} + 8) / 16);
    jitter16 = static_cast<uint32_t>(std::clamp<int64_t>(j, 0, UINT32_MAX));
  }
  have_transit = true;
  last_transit = x;

  window_count += 1;
  if (window_count >= kMinimumWindow) {
    // The finished window still counts through previous_window_min, so the base does not rest on
    // the single packet that opens the new window.
    previous_window_min = window_min;
    window_min.reset();
    window_count = 0;
  }
  if (!window_min || transit_before(x, *window_min)) window_min = x;
  uint32_t base = *lower(window_min, previous_window_min);

  // With frames of 160, a transit 500 above the base goes to bucket 3; the last bucket takes
  // everything longer.
  uint32_t bucket = std::min<uint32_t>((x - base) / frame_duration, kDelayBuckets - 1);
  buckets[bucket] = sat_inc(buckets[bucket]);
  total = sat_inc(total);

  if (decay_count >= kDecayUpdates) {
    uint64_t sum = 0;
    for (auto& b : buckets) {
      b /= 2;
      sum += b;
    }
    // Summed afresh because halving odd counts rounds down.
    total = static_cast<uint32_t>(std::min<uint64_t>(sum, UINT32_MAX));
    decay_count = 0;
  }
}

uint32_t DelayHistogram::percentile_candidate() const {
  if (total == 0) return 1;
  // Scaled by 100 to stay in integers: of 50 packets, 49 must be covered.
  uint64_t need = uint64_t{total} * 98;
  uint64_t running = 0;
  for (size_t k = 0; k < kDelayBuckets; ++k) {
    running += buckets[k];
    if (running * 100 >= need) return static_cast<uint32_t>(k + 1);
  }
  return kDelayBuckets;
}

// Buckets, jitter and the learnt frame length stay, so a new source starts from the delays already
// seen.
void DelayHistogram::forget_source() {
  have_transit = false;
  last_transit = 0;
  window_min.reset();
  previous_window_min.reset();
  window_count = 0;
  candidate_step = 0;
  last_timestamp = 0;
  last_sequence = 0;
  have_last_sequence = 0;
  step_repeats = 0;
}

}  // namespace tovrek::rtp
