#pragma once
// The arrival-delay distribution of a receive stream: transit times against a
// running minimum over windows of 512 packets, bucketed by frames of delay
// (64 buckets, halved every 128 updates so that it follows the network), the
// RFC 3550 interarrival jitter, and the frame duration relearned from the
// timestamps. Its 98th percentile is the buffer's target depth.
#include <array>
#include <cstdint>
#include <optional>

namespace tovrek::rtp {

inline constexpr size_t kDelayBuckets = 64;
inline constexpr uint32_t kMinimumWindow = 512;
inline constexpr uint32_t kDecayUpdates = 128;
inline constexpr uint32_t kTargetHoldUpdates = 150;

// Bounds that must hold; a violation is a broken invariant and throws
// "min > max. min = {}, max = {}".
uint32_t clamp_depth(uint32_t value, uint32_t min, uint32_t max);

struct DelayHistogram {
  // Every update reads all of these: they fill one line, ahead of the
  // buckets, of which a packet reads the first few.
  bool have_transit = false;
  uint32_t last_transit = 0;
  std::optional<uint32_t> window_min;
  std::optional<uint32_t> previous_window_min;
  uint32_t max_step = 1;
  uint32_t frame_duration = 1;
  uint32_t candidate_step = 0;
  uint32_t last_timestamp = 0;
  uint32_t jitter16 = 0;
  uint32_t window_count = 0;
  uint32_t total = 0;
  uint32_t decay_count = 0;
  uint32_t since_change = 0;
  uint16_t last_sequence = 0;
  uint8_t have_last_sequence = 0;
  uint8_t step_repeats = 0;
  std::array<uint32_t, kDelayBuckets> buckets{};

  DelayHistogram() = default;
  DelayHistogram(uint32_t clock_rate, uint32_t frame_duration);

  // One packet of sequence s, timestamp t, transit x; `target` (frames) decides
  // whether a marked packet starts the minimum afresh.
  void update(uint16_t s, uint32_t t, uint32_t x, bool marker, uint16_t target);

  // 1 + the lowest bucket holding the 98th percentile (1 when empty, 64 when none does).
  uint32_t percentile_candidate() const;

  // Forgets the transit, the minima and the frame-duration learning (a new source).
  void forget_source();
};

}  // namespace tovrek::rtp
