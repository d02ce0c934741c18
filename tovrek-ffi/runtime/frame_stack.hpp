#pragma once
// What the export frame needs of the stack behind a stack handle. The stack
// object derives from FrameStack: the stack mutex guards the clock state here
// and the stack's own inner state; the diagnostics mutex guards the ring of
// refusals (and whatever else the stack puts beside it, such as its state
// text snapshot); the log is the stack's log.
#include <cstdint>
#include <memory>
#include <mutex>

#include "tovrek-base/time.hpp"
#include "tovrek-ffi/runtime/clock.hpp"
#include "tovrek-ffi/runtime/frame_log.hpp"
#include "tovrek-ffi/runtime/last_errors_ring.hpp"
#include "tovrek-ffi/runtime/stack_mutex.hpp"
#include "tovrek-ffi/runtime/status.hpp"

namespace tovrek::ffi {

class FrameStack {
 public:
  FrameStack(Instant base_instant, std::shared_ptr<FrameLog> log)
      : clock_{base_instant, 0, false}, log_(std::move(log)) {}
  virtual ~FrameStack() = default;
  FrameStack(const FrameStack&) = delete;
  FrameStack& operator=(const FrameStack&) = delete;

  StackMutex& stack_mutex() { return stack_mutex_; }
  // Only under the stack mutex.
  StackClock& clock() { return clock_; }

  std::mutex& diagnostics_mutex() { return diagnostics_mutex_; }
  // Only under the diagnostics mutex.
  LastErrorsRing& last_errors() { return last_errors_; }

  FrameLog& log() { return *log_; }
  const std::shared_ptr<FrameLog>& shared_log() const { return log_; }

  // Once, under the stack mutex, with the instant of the first now_ms that
  // passes the clock check: the first reading that says what the host's
  // clock is, to pair anything the host dated at creation with.
  virtual void first_reading(Instant) {}

 private:
  StackMutex stack_mutex_;
  StackClock clock_;
  std::mutex diagnostics_mutex_;
  LastErrorsRing last_errors_;
  std::shared_ptr<FrameLog> log_;
};

// After an export that reached its stack, with no stack mutex held: a refusal
// (`refusal` not null) goes into the ring with the last reading and, when the
// log lets debug lines through, is queued as "refused, {}: {}" under "api" at
// `instant`; then, refused or not, the queued log records are delivered.
void record_refusal(FrameStack& stack, const ApiError* refusal, uint64_t last_reading, Instant instant);

}  // namespace tovrek::ffi
