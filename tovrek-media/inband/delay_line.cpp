#include "tovrek-media/inband/delay_line.hpp"

#include <algorithm>
#include <cmath>

namespace tovrek::media {

MeasureDelayLine::MeasureDelayLine(size_t depth) : depth_(depth), ring_(std::max<size_t>(depth, 1)) {}

std::optional<DelayEntry> MeasureDelayLine::push(uint64_t value, double level,
                                                 std::optional<DelayAnnotation> annotation) {
  at(count_) = DelayEntry{std::nullopt, value, level};
  ++count_;
  if (annotation && !std::isnan(annotation->score))
    for (size_t i = 0; i < count_; ++i) {
      DelayEntry& e = at(i);
      if (!e.annotation || e.annotation->score < annotation->score) e.annotation = annotation;
    }
  if (count_ < depth_) return std::nullopt;
  DelayEntry oldest = at(0);
  head_ = head_ + 1 == ring_.size() ? 0 : head_ + 1;
  --count_;
  return oldest;
}

}  // namespace tovrek::media
