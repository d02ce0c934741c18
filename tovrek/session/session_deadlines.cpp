#include "tovrek/session/session_deadlines.hpp"

namespace tovrek::engine {

void SessionDeadlines::set(const SharedMediaSession* session, uint32_t call, std::optional<Instant> at) {
  std::lock_guard lock(mutex_);
  if (auto found = at_.find(session); found != at_.end()) {
    order_.erase(found->second);
    at_.erase(found);
  }
  if (!at) return;
  const Entry entry{*at, reinterpret_cast<uintptr_t>(session), session, call};
  order_.insert(entry);
  at_.emplace(session, entry);
}

}  // namespace tovrek::engine
