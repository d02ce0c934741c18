#include "tovrek-ffi/runtime/frame_log.hpp"

#include <deque>
#include <limits>
#include <optional>
#include <utility>

namespace tovrek::ffi {
namespace {

void saturating_increment(uint64_t& n) {
  if (n != std::numeric_limits<uint64_t>::max()) ++n;
}

}  // namespace

void BasicFrameLog::set_sink(Sink sink, uint8_t level) {
  std::lock_guard lock(mutex_);
  if (!sink || level == 0 || level > 5) {
    sink_.reset();
    level_ = 0;
    queue_.clear();
    return;
  }
  sink_ = std::make_shared<const Sink>(std::move(sink));
  level_ = level;
}

uint8_t BasicFrameLog::level() const { return level_.load(); }

uint64_t BasicFrameLog::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

bool BasicFrameLog::level_enabled(uint8_t level) const {
  uint8_t current = level_.load();
  return level >= 1 && level <= current;
}

void BasicFrameLog::queue_line(Instant, uint8_t level, std::string_view target, std::string_view line) {
  std::lock_guard lock(mutex_);
  if (queue_.size() >= kMaxQueued) {
    saturating_increment(suppressed_);
    saturating_increment(dropped_);
    return;
  }
  queue_.push_back(LogRecord{std::string(line), std::string(target), suppressed_, level});
  suppressed_ = 0;
}

void BasicFrameLog::deliver() {
  if (delivering_.exchange(true)) return;
  // Made only when there is something to hand out: a deque allocates as it
  // is made, and most frames have nothing to log.
  std::optional<std::deque<LogRecord>> records;
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(mutex_);
    if (!sink_) queue_.clear();
    if (!queue_.empty()) {
      records.emplace().swap(queue_);
      sink = sink_;
    }
  }
  // The flag is cleared also when the sink throws.
  struct ClearFlag {
    std::atomic<bool>& flag;
    ~ClearFlag() { flag = false; }
  } clear{delivering_};
  if (!sink || !records) return;
  for (const LogRecord& record : *records) (*sink)(record);
}

}  // namespace tovrek::ffi
