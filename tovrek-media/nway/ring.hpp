#pragma once
// A fixed-capacity sample ring that keeps the newest samples: a write larger
// than the ring keeps its last samples, and a write into a full ring drops the
// oldest queued ones first. Reads take the oldest.
#include <cstdint>
#include <span>
#include <vector>

namespace tovrek::media {

class SampleRing {
 public:
  explicit SampleRing(size_t capacity) : buf_(capacity) {}

  size_t capacity() const { return buf_.size(); }
  size_t count() const { return count_; }
  void write(std::span<const int16_t> samples);
  // Up to out.size() of the oldest samples to the front of `out`; the count.
  size_t read(std::span<int16_t> out);
  void clear() { read_ = count_ = 0; }

 private:
  std::vector<int16_t> buf_;
  size_t read_ = 0;
  size_t count_ = 0;
};

}  // namespace tovrek::media
