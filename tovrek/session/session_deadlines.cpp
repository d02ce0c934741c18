/*
 * Keeps at most one ordered entry per session, with the set and its index changed together under
 * the mutex.
 */
#include "tovrek/session/session_deadlines.hpp"

namespace tovrek::session {

void SessionDeadlines::set(const SharedMediaSession* session, uint32_t call, std::optional<Instant> at) {
  std::lock_guard lock(mutex_);
  auto found = at_.find(session);
  if (found == at_.end()) {
    if (at) at_.emplace(session, order_.insert(Entry{*at, session, call}).first);
    return;
  }
  if (!at) {
    order_.erase(found->second);
    at_.erase(found);
    return;
  }
  // Set elements cannot be changed in place, since their order depends on `at`, so the node is
  // taken out, updated and reinserted.
  auto node = order_.extract(found->second);
  node.value().at = *at;
  node.value().call = call;
  found->second = order_.insert(std::move(node)).position;
}

}  // namespace tovrek::session
