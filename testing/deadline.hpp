#pragma once
// A point in real time that a wait may not pass. Every wait in the tests is
// for a condition (a line, a bound port, an event), bounded by one of these.
#include <algorithm>
#include <chrono>

namespace tovrek::testing {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  static Deadline in(std::chrono::milliseconds limit) { return Deadline(Clock::now() + limit); }
  explicit Deadline(Clock::time_point at) : at_(at) {}

  bool passed() const { return Clock::now() >= at_; }
  std::chrono::milliseconds left() const {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(at_ - Clock::now());
    return std::max(d, std::chrono::milliseconds(0));
  }
  // What is left, but at most `step`: the longest a poll() may block
  // before a condition with no event of its own is looked at again.
  int poll_ms(std::chrono::milliseconds step) const { return static_cast<int>(std::min(left(), step).count()); }
  Clock::time_point at() const { return at_; }

 private:
  Clock::time_point at_;
};

}  // namespace tovrek::testing
