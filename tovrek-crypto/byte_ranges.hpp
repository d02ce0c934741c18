#pragma once
// A list of byte ranges read as if they were joined (a header, a payload and a
// trailer that sit apart), passed without copying them together:
// `hmac.mac({header, payload, roc_bytes})`.
#include <cstddef>
#include <initializer_list>
#include <span>

#include "tovrek-base/bytes.hpp"

namespace tovrek::crypto {

class ByteRanges {
 public:
  // The list's elements must outlive the call it is passed to (a braced list
  // written in the call does).
  ByteRanges(std::initializer_list<ByteSpan> ranges) : ranges_(ranges.begin(), ranges.size()) {}
  ByteRanges(std::span<const ByteSpan> ranges) : ranges_(ranges) {}
  ByteRanges() = default;

  auto begin() const { return ranges_.begin(); }
  auto end() const { return ranges_.end(); }
  size_t count() const { return ranges_.size(); }
  size_t total_size() const {
    size_t n = 0;
    for (ByteSpan r : ranges_) n += r.size();
    return n;
  }

 private:
  std::span<const ByteSpan> ranges_;
};

}  // namespace tovrek::crypto
