#pragma once
// Marks the end of a thread that may hold devices: its thread finishes it as its very last
// act, after closing what it held; the engine waits on it with a deadline.
#include <condition_variable>
#include <memory>
#include <mutex>

#include "tovrek-base/time.hpp"

namespace tovrek::audio {

class CloseToken {
 public:
  void finish();
  bool done() const;
  // True when done within `wait` (real time).
  bool wait_for(Duration wait) const;

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool done_ = false;
};

using SharedCloseToken = std::shared_ptr<CloseToken>;

}  // namespace tovrek::audio
