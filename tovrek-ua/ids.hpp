#pragma once
// The agent's own 32-bit identifiers and the counters that hand them out.
#include <cstdint>

namespace tovrek::ua {

using AccountId = uint32_t;
using CallHandle = uint32_t;
using SubscriptionHandle = uint32_t;
using PublicationHandle = uint32_t;
using MessageHandle = uint32_t;
using ProbeHandle = uint32_t;
using AnnouncementId = uint32_t;

// Counts from 0 and wraps from 4294967295 to 0. After a wrap an id whose
// record is still in its table is passed over, so a long-lived record is
// never replaced by a new one that happens to draw the same number.
class IdCounter {
 public:
  IdCounter() = default;
  // Starts the count at `value` (the next id handed out).
  explicit IdCounter(uint32_t value) : next_(value) {}

  // `in_use(id)` tells whether the table holds `id`. A table holding every
  // one of the 2^32 ids cannot exist in memory, so the loop ends.
  template <class InUse>
  uint32_t next(InUse&& in_use) {
    for (;;) {
      uint32_t id = next_++;
      if (!in_use(id)) return id;
    }
  }
  uint32_t peek() const { return next_; }

 private:
  uint32_t next_ = 0;
};

}  // namespace tovrek::ua
