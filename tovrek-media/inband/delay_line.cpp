#include "tovrek-media/inband/delay_line.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tovrek::media {

MeasureDelayLine::MeasureDelayLine(size_t depth)
    : depth_(static_cast<uint8_t>(depth)), slots_(static_cast<uint8_t>(std::max<size_t>(depth, 1))) {
  if (depth > kCapacity) throw std::invalid_argument("look-ahead deeper than its ring");
}

std::optional<DelayEntry> MeasureDelayLine::push(uint64_t value, double level,
                                                 std::optional<DelayAnnotation> annotation) {
  at(count_) = Slot{value, level, 0, 0, false};
  ++count_;
  if (annotation && !std::isnan(annotation->score))
    for (size_t i = 0; i < count_; ++i) {
      Slot& e = at(i);
      if (!e.marked || e.score < annotation->score) {
        e.score = annotation->score;
        e.id = annotation->id;
        e.marked = true;
      }
    }
  if (count_ < depth_) return std::nullopt;
  const Slot& oldest = at(0);
  DelayEntry out{std::nullopt, oldest.value, oldest.level};
  if (oldest.marked) out.annotation = DelayAnnotation{oldest.id, oldest.score};
  head_ = head_ + 1 == slots_ ? 0 : head_ + 1;
  --count_;
  return out;
}

}  // namespace tovrek::media
