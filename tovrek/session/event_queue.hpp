#pragma once
// A session's queue of media events, and its link to the engine's wake queue:
// the first event queued after the engine drained the queue puts the call id
// on the wake queue, so the engine's poll visits only sessions with news.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "tovrek/session/media_event.hpp"

namespace tovrek::session {

// Call ids of sessions with queued events or output. Its mutex is the innermost
// lock of the stack, held for one push or one take.
class WakeQueue {
 public:
  void push(uint32_t call_id);
  std::optional<uint32_t> take();

 private:
  std::mutex mutex_;
  std::deque<uint32_t> calls_;
};

void media_notify_push(WakeQueue& queue, uint32_t call_id);

class MediaEventQueue {
 public:
  MediaEventQueue() = default;
  explicit MediaEventQueue(uint32_t call_id) : call_id_(call_id) {}

  // Links the queue to the engine; events already waiting wake it at once.
  void link(uint32_t call_id, std::shared_ptr<WakeQueue> wake);
  void push(MediaEvent event);
  std::optional<MediaEvent> pop();
  // The engine took the queue's events: the next push wakes it again.
  void clear_notified() { notified_ = false; }

  bool empty() const { return events_.empty(); }
  bool notified() const { return notified_; }
  uint32_t call_id() const { return call_id_; }

 private:
  void notify();

  std::deque<MediaEvent> events_;
  uint32_t call_id_ = 0;
  std::shared_ptr<WakeQueue> wake_;
  bool notified_ = false;
};

}  // namespace tovrek::session
