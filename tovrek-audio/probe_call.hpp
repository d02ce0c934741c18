#pragma once
// One blocking backend call made on a short-lived "tovrek-audio-probe" thread while the
// caller waits for its answer at most the probe wait. The thread only tries the backend's
// mutex: when another thread holds it (an earlier probe still stuck in a driver, the
// device-opening thread) it answers TimedOut at once without touching the platform. A probe
// that misses the deadline is abandoned: nothing waits for it again, and an answer it sends
// later finds no receiver and is dropped on its own thread, which closes whatever it opened.
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tovrek-audio/audio_backend.hpp"
#include "tovrek-audio/channel.hpp"
#include "tovrek-audio/shared_backend.hpp"
#include "tovrek-audio/thread_name.hpp"
#include "tovrek-audio/wait_deadline.hpp"

namespace tovrek::audio {

using ListingResult = Result<std::vector<PlatformDevice>, AudioError>;

// `call(AudioBackend&) -> T` runs on the probe thread with the backend's mutex held;
// `timed_out() -> T` is the answer when none came in time.
template <typename T, typename Call, typename TimedOut>
T probe_call(Duration probe_wait, const SharedBackend& backend, Call call, TimedOut timed_out) {
  auto [sender, receiver] = OneShot<T>::make();
  try {
    std::thread thread([sender = std::move(sender), backend = backend, call = std::move(call), timed_out]() mutable {
      (void)name_current_thread(kProbeThreadName);
      std::optional<T> answer;
      {
        std::unique_lock lock(backend->mutex, std::try_to_lock);
        if (lock.owns_lock()) {
          answer.emplace(call(*backend->backend));
        } else {
          answer.emplace(timed_out());
        }
      }
      // Nobody waits any more: the answer is dropped here, closing what it holds.
      { [[maybe_unused]] std::optional<T> unclaimed = sender.send(std::move(*answer)); }
    });
    thread.detach();
  } catch (const std::system_error&) {
    return timed_out();
  }
  WaitDeadline deadline = WaitDeadline::after(probe_wait);
  std::optional<T> answer;
  if (receiver.wait_for(deadline.remaining(), answer) == WaitStatus::Value) return std::move(*answer);
  return timed_out();
}

// The platform's device list, read on a probe thread.
ListingResult probe_device_list(Duration probe_wait, const SharedBackend& backend);

}  // namespace tovrek::audio
