#pragma once
// The look-ahead of a tone measurement: a block is decided only once the
// blocks after it have been measured, and it is judged with the strongest
// detection seen while it waited. A fixed ring held in place; pushing
// allocates nothing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tovrek::media {

// A detection: what was heard (a digit, a frequency group) and how strongly.
struct DelayAnnotation {
  uint32_t id = 0;
  double score = 0;
  bool operator==(const DelayAnnotation&) const = default;
};

struct DelayEntry {
  std::optional<DelayAnnotation> annotation;
  uint64_t value = 0;  // the block's index
  double level = 0;    // the block's own energy
  bool operator==(const DelayEntry&) const = default;
};

class MeasureDelayLine {
 public:
  // The deepest look-ahead a detector keeps.
  static constexpr size_t kCapacity = 5;

  // At most kCapacity.
  explicit MeasureDelayLine(size_t depth);

  // Appends a block; a detection then marks every waiting block that has
  // none or a weaker one (a NaN score marks nothing). Once `depth` blocks
  // wait, the oldest leaves and is returned.
  std::optional<DelayEntry> push(uint64_t value, double level, std::optional<DelayAnnotation> annotation);

  size_t depth() const { return depth_; }
  size_t size() const { return count_; }

 private:
  // An entry in half a line: its detection's fields unwrapped.
  struct Slot {
    uint64_t value;
    double level;
    double score;
    uint32_t id;
    bool marked;
  };
  // i is below the ring's size, so one wrap at most: no division per access.
  Slot& at(size_t i) {
    const size_t slot = head_ + i;
    return ring_[slot < slots_ ? slot : slot - slots_];
  }

  // Ahead of the ring: a shallower line leaves its last slots alone.
  uint8_t depth_;
  uint8_t slots_;  // the ring's size: the depth, at least one
  uint8_t head_ = 0;
  uint8_t count_ = 0;
  std::array<Slot, kCapacity> ring_{};
};

}  // namespace tovrek::media
