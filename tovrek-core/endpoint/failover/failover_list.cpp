/*
 * Held requests sit in one vector, searched linearly by transaction; new records go to the back,
 * so the front is the oldest and the first to go when room is needed.
 */
#include "tovrek-core/endpoint/failover/failover_list.hpp"

#include <algorithm>

namespace tovrek::core {

void FailoverList::hold(TransactionId id, RawMessage request, const Hop& hop) {
  // Clearing the transaction's earlier record first means that holding it again in a full list
  // costs no other record, and it then counts as the newest.
  std::erase_if(records_, [&](const FailoverRecord& r) { return r.transaction == id; });
  if (records_.size() >= kCapacity) records_.erase(records_.begin());
  records_.push_back(FailoverRecord{std::move(request), id, hop});
}

std::optional<FailoverSummary> FailoverList::summary(TransactionId id) const {
  for (const FailoverRecord& r : records_) {
    if (r.transaction != id) continue;
    std::string_view method = r.request.method_text();
    return FailoverSummary{r.hop.destination, r.hop.transport, method == "INVITE", method == "REGISTER"};
  }
  return std::nullopt;
}

std::optional<FailoverRecord> FailoverList::take(TransactionId id) {
  auto it = std::find_if(records_.begin(), records_.end(), [&](const FailoverRecord& r) { return r.transaction == id; });
  if (it == records_.end()) return std::nullopt;
  // Moved out first, since the erase destroys the element.
  FailoverRecord r = std::move(*it);
  records_.erase(it);
  return r;
}

bool FailoverList::forget(TransactionId id) { return std::erase_if(records_, [&](const FailoverRecord& r) { return r.transaction == id; }) > 0; }

}  // namespace tovrek::core
