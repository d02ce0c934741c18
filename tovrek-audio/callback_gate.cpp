#include "tovrek-audio/callback_gate.hpp"

#include "tovrek-audio/platform/host_clock.hpp"

namespace tovrek::audio {

bool CallbackGate::wait(Duration timeout) const {
  if (in_flight() == 0) return true;
  Instant start = platform::host_now();
  for (;;) {
    if (platform::host_now() - start >= timeout) return false;
    platform::host_sleep(Duration::from_millis(1));
    if (in_flight() == 0) return true;
  }
}

}  // namespace tovrek::audio

#include <mutex>
#include <vector>

namespace tovrek::audio {

void keep_forever(std::shared_ptr<void> state) {
  static std::mutex* lock = new std::mutex;
  static auto* kept = new std::vector<std::shared_ptr<void>>;  // reachable, never freed
  std::lock_guard lk(*lock);
  kept->push_back(std::move(state));
}

}  // namespace tovrek::audio
