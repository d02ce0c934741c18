#pragma once
// First-in first-out queues the stack drains.
#include <deque>
#include <optional>

namespace tovrek::engine {

// The oldest item, taken off; none when the queue is empty.
template <class T>
std::optional<T> take_oldest(std::deque<T>& queue) {
  if (queue.empty()) return std::nullopt;
  T item = std::move(queue.front());
  queue.pop_front();
  return item;
}

}  // namespace tovrek::engine
