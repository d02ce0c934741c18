/*
 * Holds a session's media events and posts its call id on the shared wake queue when there is
 * news. notified_ stays set until clear_notified, so ten pushes in between cost one wake entry;
 * pop alone does not re-arm it.
 */
#include "tovrek/session/event_queue.hpp"

namespace tovrek::session {

void WakeQueue::push(uint32_t call_id) {
  std::lock_guard lock(mutex_);
  calls_.push_back(call_id);
}

std::optional<uint32_t> WakeQueue::take() {
  std::lock_guard lock(mutex_);
  if (calls_.empty()) return std::nullopt;
  const uint32_t id = calls_.front();
  calls_.pop_front();
  return id;
}

void media_notify_push(WakeQueue& queue, uint32_t call_id) { queue.push(call_id); }

void MediaEventQueue::link(uint32_t call_id, std::shared_ptr<WakeQueue> wake) {
  call_id_ = call_id;
  wake_ = std::move(wake);
  // Events pushed before the link woke no one, since notify does nothing without a wake queue.
  if (!events_.empty()) notify();
}

void MediaEventQueue::push(MediaEvent event) {
  events_.push_back(std::move(event));
  notify();
}

std::optional<MediaEvent> MediaEventQueue::pop() {
  if (events_.empty()) return std::nullopt;
  MediaEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

void MediaEventQueue::notify() {
  if (!wake_ || notified_) return;
  notified_ = true;
  media_notify_push(*wake_, call_id_);
}

}  // namespace tovrek::session
