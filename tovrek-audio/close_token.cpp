#include "tovrek-audio/close_token.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace tovrek::audio {

void CloseToken::finish() {
  std::lock_guard lk(m_);
  done_ = true;
  cv_.notify_all();
}

bool CloseToken::done() const {
  std::lock_guard lk(m_);
  return done_;
}

bool CloseToken::wait_for(Duration wait) const {
  std::unique_lock lk(m_);
  auto limit = std::chrono::nanoseconds(static_cast<int64_t>(std::min<uint64_t>(wait.as_nanos(), INT64_MAX / 2)));
  return cv_.wait_for(lk, limit, [&] { return done_; });
}

}  // namespace tovrek::audio
