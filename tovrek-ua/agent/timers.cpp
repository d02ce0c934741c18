// Arming and disarming the usages' timers: the record's field and the
// agent's ordered index change together.
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/call/call_records.hpp"

namespace tovrek::ua {
namespace {

// Sets `field` of the record under `key` and mirrors it in `index`; a
// missing record disarms the index entry.
template <class K, class V, class Field>
void set_timer(Table<K, V>& table, TimerIndex<K>& index, const K& key, std::optional<Instant> at, Field field) {
  auto found = table.find(key);
  if (found == table.end()) {
    index.disarm(key);
    return;
  }
  field(found->second) = at;
  index.arm(key, at);
}

}  // namespace

void Agent::set_session_timer(CallHandle call, std::optional<SessionTimer> timer) {
  auto found = calls_.state().calls.find(call);
  if (found == calls_.state().calls.end()) return calls_.state().session_timers.disarm(call);
  found->second.session_timer = timer;
  calls_.state().session_timers.arm(call, timer ? std::optional(timer->due_at) : std::nullopt);
}

}  // namespace tovrek::ua
