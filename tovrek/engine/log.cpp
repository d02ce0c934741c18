#include "tovrek/engine/log.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <optional>
#include <vector>

namespace tovrek::engine {
namespace {

uint64_t saturating_increment(uint64_t v) { return v == UINT64_MAX ? v : v + 1; }

}  // namespace

std::string_view log_level_name(uint8_t level) {
  constexpr std::array<std::string_view, 6> kNames{"off", "error", "warn", "info", "debug", "trace"};
  return level < kNames.size() ? kNames[level] : kNames[0];
}

bool log_rate_limiter_take(LogRateLimiter& limiter, Instant now) {
  if (limiter.refilled) {
    const Duration elapsed = now.duration_since(*limiter.refilled);
    const double seconds = static_cast<double>(elapsed.secs()) + elapsed.subsec_nanos() / 1e9;
    limiter.tokens = std::min(limiter.tokens + kLogRefillPerSecond * seconds, kLogBurst);
    limiter.refilled = std::max(*limiter.refilled, now);
  } else {
    limiter.refilled = now;
  }
  if (limiter.tokens < 1.0) return false;
  limiter.tokens -= 1.0;
  return true;
}

std::shared_ptr<LogState> LogState::create(const SecretBytes& pseudonym_key) {
  return std::make_shared<LogState>(pseudonym_key);
}

LogState::LogState(const SecretBytes& pseudonym_key) : key_(pseudonym_key) { redactor_.emplace(SecretBytes(key_)); }

bool LogState::admit(Instant now) {
  const bool token = log_rate_limiter_take(limiter_, now);
  if (!token || queue_.size() >= kLogQueueLimit) {
    suppressed_since_last_ = saturating_increment(suppressed_since_last_);
    suppressed_total_ = saturating_increment(suppressed_total_);
    return false;
  }
  if (++lines_since_rebuild_ > kLinesPerRedactor) {
    redactor_.emplace(SecretBytes(key_));
    lines_since_rebuild_ = 1;
  }
  return true;
}

void LogState::push(std::string message, std::string_view target, uint8_t level) {
  queue_.push_back(LogRecord{std::move(message), target, std::exchange(suppressed_since_last_, 0), level});
}

void LogState::set_sink(std::shared_ptr<LogSink> sink, uint8_t level) {
  std::shared_ptr<LogSink> previous;
  {
    std::lock_guard guard(mutex_);
    previous = std::exchange(sink_, std::move(sink));
    level_.store(level, std::memory_order_relaxed);
  }
}

void LogState::clear_sink() {
  std::shared_ptr<LogSink> previous;
  std::deque<LogRecord> dropped;
  {
    std::lock_guard guard(mutex_);
    level_.store(0, std::memory_order_relaxed);
    previous = std::exchange(sink_, nullptr);
    dropped.swap(queue_);
    suppressed_since_last_ = 0;
  }
}

uint8_t LogState::level() const {
  const uint8_t byte = level_byte();
  return byte > kLogTrace ? kLogOff : byte;
}

uint64_t LogState::suppressed_total() const {
  std::lock_guard guard(mutex_);
  return suppressed_total_;
}

bool LogState::diagnostic_trace() const {
  std::lock_guard guard(mutex_);
  return diagnostic_trace_;
}

void LogState::set_diagnostic_trace(bool on) {
  std::lock_guard guard(mutex_);
  diagnostic_trace_ = on;
}

size_t LogState::queued() const {
  std::lock_guard guard(mutex_);
  return queue_.size();
}

uint32_t LogState::lines_since_rebuild() const {
  std::lock_guard guard(mutex_);
  return lines_since_rebuild_;
}

size_t drain_log_records(LogState& log) {
  std::shared_ptr<LogSink> sink;
  // Made only when there is something to hand out: a deque allocates as it
  // is made, and most frames have nothing to log.
  std::optional<std::deque<LogRecord>> taken;
  {
    std::lock_guard guard(log.mutex_);
    if (log.delivering_ || log.queue_.empty()) return 0;
    if (!log.sink_) {
      log.queue_.clear();
      return 0;
    }
    sink = log.sink_;
    taken.emplace().swap(log.queue_);
    log.delivering_ = true;
  }
  std::deque<LogRecord>& records = *taken;
  // Cleared on every way out, so a sink that throws does not stop the log for good.
  struct Delivering {
    bool& flag;
    std::mutex& mutex;
    ~Delivering() {
      std::lock_guard guard(mutex);
      flag = false;
    }
  };
  Delivering delivering{log.delivering_, log.mutex_};
  size_t handed = 0;
  while (!records.empty()) {
    sink->deliver(records.front());
    records.pop_front();
    ++handed;
  }
  return handed;
}

}  // namespace tovrek::engine
