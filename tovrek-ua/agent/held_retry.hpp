#pragma once
// A usage's challenge answers that waited for a stream transport, tried
// again in id order. Subscriptions, MESSAGE sends and publications keep
// theirs on the record as `held_retry`, beside the account whose
// credentials answer it; `moved(id, old_key, new_key)` moves the usage's
// bookkeeping to the resent request. A resend met by the same refusal stays
// held; any other refusal lets it go.
#include <algorithm>
#include <vector>

#include "tovrek-base/time.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-ua/agent/usage_context.hpp"

namespace tovrek::ua {

template <class Records, class Moved>
void retry_held(UsageContext& ctx, Records& records, Instant now, Moved&& moved) {
  using Id = typename Records::key_type;
  std::vector<Id> ids;
  for (const auto& [id, record] : records)
    if (record.held_retry) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (Id id : ids) {
    auto found = records.find(id);
    if (found == records.end() || !found->second.held_retry) continue;
    const core::TransactionId old_key = *found->second.held_retry;
    // Credentials live only as long as one resend: resend_challenged
    // takes and drops them there.
    ChallengeResend resent = ctx.resend_challenged(found->second.account, old_key, now);
    if (resent.transaction) {
      moved(id, old_key, *resent.transaction);
      continue;
    }
    if (resent.held) continue;
    if (auto again = records.find(id); again != records.end()) again->second.held_retry.reset();
  }
}

}  // namespace tovrek::ua
