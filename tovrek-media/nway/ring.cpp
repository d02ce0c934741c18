#include "tovrek-media/nway/ring.hpp"

#include <algorithm>

namespace tovrek::media {

void SampleRing::write(std::span<const int16_t> samples) {
  const size_t cap = buf_.size();
  if (cap == 0) return;
  if (samples.size() >= cap) {
    std::copy(samples.end() - cap, samples.end(), buf_.begin());
    read_ = 0;
    count_ = cap;
    return;
  }
  size_t room = cap - count_;
  if (samples.size() > room) {
    size_t drop = samples.size() - room;
    read_ = (read_ + drop) % cap;
    count_ -= drop;
  }
  size_t at = (read_ + count_) % cap;
  for (int16_t s : samples) {
    buf_[at] = s;
    at = at + 1 == cap ? 0 : at + 1;
  }
  count_ += samples.size();
}

size_t SampleRing::read(std::span<int16_t> out) {
  size_t k = std::min(out.size(), count_);
  const size_t cap = buf_.size();
  for (size_t i = 0; i < k; ++i) {
    out[i] = buf_[read_];
    read_ = read_ + 1 == cap ? 0 : read_ + 1;
  }
  count_ -= k;
  return k;
}

}  // namespace tovrek::media
