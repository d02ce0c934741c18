#pragma once
// The usages whose 401 or 407 stayed unanswered through a pump and whose
// resend no stream transport holds: the end-of-pump sweeps fail them, in
// id order. Only the usages noted as challenged are looked at; those
// clear of both the challenge and a held resend leave the note.
#include <algorithm>
#include <optional>
#include <vector>

#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/message/status_code.hpp"
#include "tovrek-ua/agent/table.hpp"

namespace tovrek::ua {

// A failure waiting to be reported once the usage decides: the status and
// the 401 or 407 behind it.
struct PendingFailure {
  core::StatusCode status;
  std::optional<core::RawMessage> response;
};

// `failing` and `held` tell, of one record, whether it keeps a failure to
// report and whether a stream transport holds its resend.
template <class K, class V, class Failing, class Held>
std::vector<K> unanswered_challenges(KeySet<K>& challenged, const Table<K, V>& table, Failing failing, Held held) {
  std::vector<K> ids;
  for (auto it = challenged.begin(); it != challenged.end();) {
    auto record = table.find(*it);
    if (record == table.end() || (!failing(record->second) && !held(record->second))) {
      it = challenged.erase(it);
      continue;
    }
    if (!held(record->second)) ids.push_back(*it);
    ++it;
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

template <class K, class V>
std::vector<K> unanswered_challenges(KeySet<K>& challenged, const Table<K, V>& table) {
  return unanswered_challenges(
      challenged, table, [](const V& r) { return r.pending_failure.has_value(); },
      [](const V& r) { return r.held_retry.has_value(); });
}

// Whether a stream transport holds the resend of any usage noted as challenged.
template <class K, class V, class Held>
bool any_held(const KeySet<K>& challenged, const Table<K, V>& table, Held held) {
  for (const K& id : challenged)
    if (auto record = table.find(id); record != table.end() && held(record->second)) return true;
  return false;
}

}  // namespace tovrek::ua
