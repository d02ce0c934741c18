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
  entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(entries.size() - parked.dropped));
  return parked;
}

EventOutbox::Delivered EventOutbox::deliver(TovrekEventCallback callback, void* user_data) {
  Delivered out;
  {
    std::lock_guard lock(mutex_);
    // Nothing parked: the role is given up at once.
    if (queue_.empty()) {
      delivering_ = false;
      return out;
    }
    batch_.swap(queue_);
  }
  // The role is given up on every way out, so a callback that throws or
  // re-enters never stops delivery for good; what a throwing callback left
  // undelivered is dropped first.
  struct GiveUpRole {
    EventOutbox& outbox;
    Delivered& out;
    ~GiveUpRole() {
      outbox.batch_.clear();
      std::lock_guard lock(outbox.mutex_);
      outbox.delivering_ = false;
      out.still_held = outbox.queue_.size();
    }
  };
  {
    GiveUpRole give_up{*this, out};
    while (!batch_.empty()) {
      callback(&batch_.front().event, user_data);
      batch_.pop_front();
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
