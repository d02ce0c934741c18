#pragma once
// The media sessions' next deadlines in one ordered board: each session
// writes its own when its lock is released, so the poll reads the earliest,
// and steps the sessions that are due, without locking and walking every
// session.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "tovrek-base/time.hpp"

namespace tovrek::session {

class SharedMediaSession;

class SessionDeadlines {
 public:
  // The session's deadline for `call`; none takes it off the board.
  void set(const SharedMediaSession* session, uint32_t call, std::optional<Instant> at);
  void remove(const SharedMediaSession* session) { set(session, 0, std::nullopt); }
  // The earliest deadline whose session `current` still accepts (given its
  // call and the session); entries it refuses leave the board.
  template <class Current>
  std::optional<Instant> earliest(Current current) {
    std::lock_guard lock(mutex_);
    while (!order_.empty()) {
      const Entry& first = *order_.begin();
      if (current(first.call, first.session)) return first.at;
      at_.erase(first.session);
      order_.erase(order_.begin());
    }
    return std::nullopt;
  }
  // The calls whose deadline is not later than `now`, ascending, among the
  // sessions `current` still accepts; entries it refuses leave the board.
  template <class Current>
  std::vector<uint32_t> due(Instant now, Current current) {
    std::vector<uint32_t> calls;
    std::lock_guard lock(mutex_);
    for (auto it = order_.begin(); it != order_.end() && it->at <= now;) {
      if (current(it->call, it->session)) {
        calls.push_back(it->call);
        ++it;
        continue;
      }
      at_.erase(it->session);
      it = order_.erase(it);
    }
    std::sort(calls.begin(), calls.end());
    return calls;
  }

 private:
  struct Entry {
    Instant at;
    const SharedMediaSession* session;
    uint32_t call;
    bool operator<(const Entry& other) const {
      return at < other.at || (at == other.at && std::less<>{}(session, other.session));
    }
  };
  std::mutex mutex_;
  std::set<Entry> order_;
  // Where each session stands in `order_`; a moved deadline moves its node,
  // so a session's later updates allocate nothing.
  std::map<const SharedMediaSession*, std::set<Entry>::iterator> at_;
};

}  // namespace tovrek::session
