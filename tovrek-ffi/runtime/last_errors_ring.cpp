/*
 * Appends refusals, evicting from the front beforehand so the deque never outgrows kCapacity.
 */
#include "tovrek-ffi/runtime/last_errors_ring.hpp"

#include <utility>

namespace tovrek::ffi {

void LastErrorsRing::push(RefusalEntry entry) {
  while (entries_.size() >= kCapacity) entries_.pop_front();
  entries_.push_back(std::move(entry));
}

}  // namespace tovrek::ffi
