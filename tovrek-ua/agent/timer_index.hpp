#pragma once
// Armed timers of one kind, ordered by when they are due: the earliest is
// read without a scan, and a tick takes only what is due. Every usage arms
// and disarms its timers through the agent, which keeps this index beside
// the record's own field.
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "tovrek-base/time.hpp"

namespace tovrek::ua {

template <class K>
class TimerIndex {
 public:
  // Arms `key` at `at`, replacing its earlier instant; none disarms it.
  void arm(const K& key, std::optional<Instant> at) {
    disarm(key);
    if (!at) return;
    order_.emplace(*at, key);
    at_.emplace(key, *at);
  }
  void disarm(const K& key) {
    auto found = at_.find(key);
    if (found == at_.end()) return;
    order_.erase({found->second, key});
    at_.erase(found);
  }
  std::optional<Instant> at(const K& key) const {
    auto found = at_.find(key);
    return found == at_.end() ? std::nullopt : std::optional(found->second);
  }
  std::optional<Instant> earliest() const {
    return order_.empty() ? std::nullopt : std::optional(order_.begin()->first);
  }
  // The keys due at `now` (equal counts as due), earliest first.
  std::vector<K> due(Instant now) const {
    std::vector<K> keys;
    for (auto it = order_.begin(); it != order_.end() && !(now < it->first); ++it) keys.push_back(it->second);
    return keys;
  }
  size_t size() const { return at_.size(); }
  void clear() {
    order_.clear();
    at_.clear();
  }

 private:
  std::set<std::pair<Instant, K>> order_;
  std::map<K, Instant> at_;
};

}  // namespace tovrek::ua
