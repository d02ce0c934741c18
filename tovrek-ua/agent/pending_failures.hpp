#pragma once
// The usages whose 401 or 407 stayed unanswered through a pump and whose
// resend no stream transport holds: the end-of-pump sweeps fail them, in
// id order. Only the usages noted as challenged are looked at; those
// clear of both the challenge and a held resend leave the note.
#include <algorithm>
#include <vector>

#include "tovrek-ua/agent/table.hpp"

namespace tovrek::ua {

template <class K, class V>
std::vector<K> unanswered_challenges(KeySet<K>& challenged, const Table<K, V>& table) {
  std::vector<K> ids;
  for (auto it = challenged.begin(); it != challenged.end();) {
    auto record = table.find(*it);
    if (record == table.end() || (!record->second.pending_failure && !record->second.held_retry)) {
      it = challenged.erase(it);
      continue;
    }
    if (!record->second.held_retry) ids.push_back(*it);
    ++it;
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace tovrek::ua
