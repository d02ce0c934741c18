#pragma once
// The gate every platform callback passes through. Whoever frees what a callback uses
// closes the gate, unregisters or stops the callback, then waits for those still inside;
// a callback that arrives after the close backs out without touching anything.
#include <atomic>
#include <cstdint>

#include "tovrek-base/time.hpp"

namespace tovrek::audio {

class CallbackGate {
 public:
  // False (and nothing held) when the gate is closed.
  bool enter() {
    in_flight_.fetch_add(1);
    if (open_.load() == 0) {
      in_flight_.fetch_sub(1);
      return false;
    }
    return true;
  }
  void leave() { in_flight_.fetch_sub(1); }
  void close() { open_.store(0); }
  bool is_open() const { return open_.load() != 0; }
  uint64_t in_flight() const { return in_flight_.load(); }
  // True once nothing is inside; false when something still is after `timeout`. Polls
  // every millisecond.
  bool wait(Duration timeout) const;

 private:
  std::atomic<uint64_t> in_flight_{0};
  std::atomic<uint8_t> open_{1};
};

// Closers wait this long before they give up and leak instead of freeing.
inline constexpr Duration kCallbackWait = Duration::from_secs(2);

}  // namespace tovrek::audio

#include <memory>

namespace tovrek::audio {

// Keeps what a stuck callback may still touch alive for the rest of the process.
void keep_forever(std::shared_ptr<void> state);

}  // namespace tovrek::audio
