#pragma once
// The one road every log line of a stack takes: a level check that reads one
// byte, a token bucket, a bounded queue, redaction, and delivery to the
// host's sink with no lock held. The pipeline never waits on the host: what
// does not fit is counted, and the count rides on the next line that passes.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tovrek-base/secret.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-diag/redact/pseudonym.hpp"
#include "tovrek-diag/redact/redact.hpp"

namespace tovrek::engine {

// Level bytes: a line of level L is written when L is at most the stack's level.
inline constexpr uint8_t kLogOff = 0;
inline constexpr uint8_t kLogError = 1;
inline constexpr uint8_t kLogWarn = 2;
inline constexpr uint8_t kLogInfo = 3;
inline constexpr uint8_t kLogDebug = 4;
inline constexpr uint8_t kLogTrace = 5;

// "off", "error", "warn", "info", "debug", "trace"; "off" above 5.
std::string_view log_level_name(uint8_t level);

inline constexpr size_t kLogQueueLimit = 1024;
inline constexpr double kLogBurst = 200.0;
inline constexpr double kLogRefillPerSecond = 100.0;
// Lines a redactor serves before its memo of pseudonyms starts afresh.
inline constexpr uint32_t kLinesPerRedactor = 4096;

// One queued line, already redacted.
struct LogRecord {
  std::string message;
  std::string_view target;  // a static text: "api", "sip", "call", ...
  uint64_t suppressed = 0;  // lines dropped since the previous queued record
  uint8_t level = 0;
};

// The host side of the log: the ABI's adapter over the host's callback. The
// record is borrowed for the call.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void deliver(const LogRecord& record) = 0;
};

// A token bucket of 200 lines refilled at 100 a second.
struct LogRateLimiter {
  double tokens = kLogBurst;
  std::optional<Instant> refilled;
};

// Whether a line may pass at `now`; an instant earlier than the last refill adds nothing.
bool log_rate_limiter_take(LogRateLimiter& limiter, Instant now);

class LogState {
 public:
  // Level 0, no sink, trace off: nothing is written until the host installs both.
  static std::shared_ptr<LogState> create(const SecretBytes& pseudonym_key);
  explicit LogState(const SecretBytes& pseudonym_key);

  // The mutex every field but the level byte lives under.
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(mutex_); }

  // The emit sequence: `build` runs only once the line has a token and a
  // place in the queue, and its text is redacted before it is queued.
  template <class Build>
  void emit(uint8_t level, std::string_view target, Instant now, Build&& build);
  // The same with the caller writing the final text itself from the
  // redactor and whether the diagnostic trace is on (the SIP trace).
  template <class Write>
  void emit_written(uint8_t level, std::string_view target, Instant now, Write&& write);

  // Replaces the sink and sets the level byte as given.
  void set_sink(std::shared_ptr<LogSink> sink, uint8_t level);
  // Level 0, no sink, the queue dropped; the total of suppressed lines stays.
  void clear_sink();
  // The level byte, or 0 when it is above 5.
  uint8_t level() const;
  uint8_t level_byte() const { return level_.load(std::memory_order_relaxed); }
  uint64_t suppressed_total() const;
  bool diagnostic_trace() const;
  void set_diagnostic_trace(bool on);
  size_t queued() const;
  // Lines accepted since the redactor was last built afresh.
  uint32_t lines_since_rebuild() const;

 private:
  friend size_t drain_log_records(LogState& log);

  // Steps 3 to 5 of the emit sequence, under the mutex: false when the line
  // is dropped (and counted).
  bool admit(Instant now);
  void push(std::string message, std::string_view target, uint8_t level);

  mutable std::mutex mutex_;
  std::deque<LogRecord> queue_;
  SecretBytes key_;
  std::optional<diag::Redactor> redactor_;
  LogRateLimiter limiter_;
  std::shared_ptr<LogSink> sink_;
  uint64_t suppressed_since_last_ = 0;
  uint64_t suppressed_total_ = 0;
  uint32_t lines_since_rebuild_ = 0;
  bool delivering_ = false;
  bool diagnostic_trace_ = false;
  std::atomic<uint8_t> level_{0};
};

// Read without the mutex: a racing level change writes the line or not.
inline bool log_level_enabled(const LogState& log, uint8_t level) { return level <= log.level_byte(); }

// Hands every queued record to the sink, with no lock held; answers how many.
// From inside the sink (a drain further up this thread) it delivers nothing,
// and what the sink's own calls queue waits for the next drain.
size_t drain_log_records(LogState& log);

template <class Write>
void LogState::emit_written(uint8_t level, std::string_view target, Instant now, Write&& write) {
  if (!log_level_enabled(*this, level)) return;
  std::lock_guard guard(mutex_);
  if (!admit(now)) return;
  std::string text = write(*redactor_, diagnostic_trace_);
  push(std::move(text), target, level);
}

template <class Build>
void LogState::emit(uint8_t level, std::string_view target, Instant now, Build&& build) {
  emit_written(level, target, now, [&](diag::Redactor& redactor, bool trace) {
    const std::string raw = build();
    return trace ? diag::scrub_log_line(raw) : diag::redact_log_line(redactor, raw);
  });
}

}  // namespace tovrek::engine
