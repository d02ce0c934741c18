#pragma once
// Looking through the events an engine raised, and the loop tests repeat:
// step an engine until an event (or any condition) shows or a deadline
// passes.
#include <chrono>
#include <functional>

#include "testing/deadline.hpp"

namespace tovrek::testing {

// The first event of type T in `events` (a range of variant-like events
// with get<T>(), or of std::variant), or null.
template <class T, class Range>
const T* first_of(const Range& events) {
  for (const auto& e : events) {
    if constexpr (requires { e.template get<T>(); }) {
      if (const T* t = e.template get<T>()) return t;
    } else {
      if (const T* t = std::get_if<T>(&e)) return t;
    }
  }
  return nullptr;
}

// The first event of type T a host (anything with events()) recorded.
template <class T, class Host>
const T* first_event(const Host& host) {
  return first_of<T>(host.events());
}

// Runs `step` until `done` holds or `limit` passes; true when `done` held.
// `step` does one round of work and blocks for at most a short while (a
// poll on the engine's sockets, say): this loop never sleeps.
inline bool pump_until(const std::function<void()>& step, const std::function<bool()>& done,
                       std::chrono::milliseconds limit) {
  const Deadline deadline = Deadline::in(limit);
  for (;;) {
    if (done()) return true;
    if (deadline.passed()) return false;
    step();
  }
}

}  // namespace tovrek::testing
