#include "tovrek-ffi/events/event_outbox.hpp"

#include <algorithm>
#include <limits>

namespace tovrek::ffi {

EventOutbox::Parked EventOutbox::park(std::vector<OutboxEntry>& entries) {
  Parked parked;
  {
    std::lock_guard lock(mutex_);
    size_t room = queue_.size() >= kCeiling ? 0 : kCeiling - queue_.size();
    size_t kept = std::min(room, entries.size());
    for (size_t i = 0; i < kept; ++i) queue_.push_back(std::move(entries[i]));
    parked.dropped = entries.size() - kept;
    if (!delivering_) {
      delivering_ = true;
      parked.delivery_role = true;
    }
  }
  entries.clear();
  return parked;
}

EventOutbox::Delivered EventOutbox::deliver(TovrekEventCallback callback, void* user_data) {
  Delivered out;
  std::deque<OutboxEntry> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(queue_);
  }
  // The role is given up on every way out, so a callback that throws or
  // re-enters never stops delivery for good.
  struct GiveUpRole {
    EventOutbox& outbox;
    Delivered& out;
    ~GiveUpRole() {
      std::lock_guard lock(outbox.mutex_);
      outbox.delivering_ = false;
      out.still_held = outbox.queue_.size();
    }
  };
  {
    GiveUpRole give_up{*this, out};
    while (!batch.empty()) {
      callback(&batch.front().event, user_data);
      batch.pop_front();
      if (out.delivered != std::numeric_limits<size_t>::max()) ++out.delivered;
    }
  }
  return out;
}

size_t EventOutbox::held() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace tovrek::ffi
