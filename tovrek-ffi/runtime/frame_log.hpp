#pragma once
// What the frame needs of a stack's log: whether a level passes, queueing one
// line, and handing the queued records to the host's log callback.
// BasicFrameLog is the plain form: a bounded queue and a sink, with no rate
// limit and no redaction; the stack's full log state implements the same
// interface with both.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tovrek-base/time.hpp"

namespace tovrek::ffi {

// Log levels: 0 off, 1 error, 2 warn, 3 info, 4 debug, 5 trace.
inline constexpr uint8_t kLogDebug = 4;

struct LogRecord {
  std::string message;
  std::string target;
  uint64_t suppressed = 0;  // lines dropped just before this one
  uint8_t level = 0;

  bool operator==(const LogRecord&) const = default;
};

class FrameLog {
 public:
  virtual ~FrameLog() = default;
  // True when `level` (1 to 5) is at or below the log level (0 lets nothing through).
  virtual bool level_enabled(uint8_t level) const = 0;
  // Queues one line at instant `at` unless the log's limits drop it.
  virtual void queue_line(Instant at, uint8_t level, std::string_view target, std::string_view line) = 0;
  // Hands every queued record to the sink on this thread with no lock held;
  // returns at once while another thread delivers.
  virtual void deliver() = 0;
};

class BasicFrameLog : public FrameLog {
 public:
  using Sink = std::function<void(const LogRecord&)>;
  static constexpr size_t kMaxQueued = 1024;

  // Installs the sink and a level 1..5; level 0 or no sink stops logging and drops the queue.
  void set_sink(Sink sink, uint8_t level);
  uint8_t level() const;
  uint64_t dropped() const;

  bool level_enabled(uint8_t level) const override;
  void queue_line(Instant at, uint8_t level, std::string_view target, std::string_view line) override;
  void deliver() override;

 private:
  mutable std::mutex mutex_;
  std::atomic<uint8_t> level_{0};
  std::shared_ptr<const Sink> sink_;
  std::deque<LogRecord> queue_;
  uint64_t suppressed_ = 0;
  uint64_t dropped_ = 0;
  std::atomic<bool> delivering_{false};
};

}  // namespace tovrek::ffi
