#include "tovrek-nat/ice/full/checks/path_deadlines.hpp"

#include <algorithm>

namespace tovrek::nat {

void PathDeadlines::set(PathKey key, std::optional<Instant> at) {
  auto found = at_.find(key);
  if (found == at_.end()) {
    if (at) at_.emplace(key, order_.insert({*at, key}).first);
    return;
  }
  if (!at) {
    order_.erase(found->second);
    at_.erase(found);
    return;
  }
  if (found->second->first == *at) return;
  auto node = order_.extract(found->second);
  node.value().first = *at;
  found->second = order_.insert(std::move(node)).position;
}

std::optional<Instant> PathDeadlines::earliest() const {
  if (order_.empty()) return std::nullopt;
  return order_.begin()->first;
}

std::vector<PathKey> PathDeadlines::due(Instant now) const {
  std::vector<PathKey> keys;
  for (auto it = order_.begin(); it != order_.end() && it->first <= now; ++it) keys.push_back(it->second);
  std::sort(keys.begin(), keys.end());
  return keys;
}

void PathDeadlines::clear() {
  order_.clear();
  at_.clear();
}

}  // namespace tovrek::nat
