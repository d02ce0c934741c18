/*
 * Keeps goodbyes first in, first out, popping the oldest before an append so the deque never
 * exceeds kCapacity, and holds the drop count at its maximum instead of wrapping.
 */
#include "tovrek-ffi/events/farewell_ring.hpp"

#include <limits>

namespace tovrek::ffi {

void FarewellRing::push(StackFarewell farewell) {
  if (ring_.size() >= kCapacity) {
    ring_.pop_front();
    if (dropped_ != std::numeric_limits<uint64_t>::max()) ++dropped_;
  }
  ring_.push_back(std::move(farewell));
}

std::optional<StackFarewell> FarewellRing::pop() {
  if (ring_.empty()) return std::nullopt;
  StackFarewell farewell = std::move(ring_.front());
  ring_.pop_front();
  return farewell;
}

}  // namespace tovrek::ffi
