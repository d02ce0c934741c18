#pragma once
// The usages whose 401 or 407 stayed unanswered through a pump and whose
// resend no stream transport holds: the end-of-pump sweeps fail them, in
// id order.
#include <algorithm>
#include <vector>

#include "tovrek-ua/agent/table.hpp"

namespace tovrek::ua {

template <class K, class V>
std::vector<K> unanswered_challenges(const Table<K, V>& table) {
  std::vector<K> ids;
  for (const auto& [id, record] : table)
    if (record.pending_failure && !record.held_retry) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace tovrek::ua
