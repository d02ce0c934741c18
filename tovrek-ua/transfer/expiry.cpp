// The tick's transfer steps: implicit subscriptions of received REFERs
// that reached their expiry, then referrals the application left
// unanswered past their lapse.
#include <utility>
#include <vector>

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/transfer/records.hpp"

namespace tovrek::ua {

void TransferUsage::handle_timeout(UsageContext& ctx, Instant now) {
  State& s = *state_;
  // A time equal to now counts as due, and a missing time never does.
  auto due_at = [now](const std::optional<Instant>& at) { return at && !(now < *at); };
  // Calls' subscriptions first, then the referral records'.
  std::vector<CallHandle> expired;
  for (CallHandle id : s.call_transfers.due(now)) {
    const CallTransfer* part = ctx.calls().contains(id) ? find_call_part(id) : nullptr;
    const Referral* r = part && part->received_referral ? &part->received_referral->referral : nullptr;
    if (!r || r->finished || !due_at(r->expires)) {
      // The record's own expiry decides, not the index. An entry that woke too early is armed
      // again for the recorded time, and one whose referral is gone or finished is cleared.
      s.call_transfers.arm(id, r && !r->finished ? r->expires : std::nullopt);
      continue;
    }
    expired.push_back(id);
  }
  for (CallHandle id : s.referral_transfers.due(now)) {
    auto found = s.referrals.find(id);
    const Referral* r = found != s.referrals.end() ? &found->second.referral : nullptr;
    if (!r || r->finished || !due_at(r->expires)) {
      s.referral_transfers.arm(id, r && !r->finished ? r->expires : std::nullopt);
      continue;
    }
    expired.push_back(id);
  }
  // Ids are gathered first and notified afterwards, so sending does not disturb the walk over the
  // index. Each referral is read again because an earlier notification may have changed it.
  for (CallHandle id : expired)
    if (std::optional<Referral> r = referral(ctx, id); r && !r->finished)
      notify_referral(ctx, id, "terminated;reason=timeout", r->last_status, now);

  std::vector<std::pair<CallHandle, core::NonInviteServerHandle>> lapsed;
  for (CallHandle id : s.referral_decisions.due(now)) {
    auto found = s.referrals.find(id);
    // No pending transaction means the REFER no longer waits for a decision, so its deadline is
    // dropped and the record stays.
    if (found == s.referrals.end() || !found->second.referral.pending) {
      s.referral_decisions.disarm(id);
      continue;
    }
    if (now < found->second.lapse_at) {
      s.referral_decisions.arm(id, found->second.lapse_at);
      continue;
    }
    // The transaction handle is copied because the record is erased before the 408 is sent.
    lapsed.emplace_back(id, *found->second.referral.pending);
  }
  for (auto [id, refer] : lapsed) {
    // An id that is no longer in the table was dealt with since the list was made, and gets
    // neither a response nor an event.
    if (s.referrals.erase(id) == 0) continue;
    // Both index entries go with the record, so no later tick wakes for a referral that does not
    // exist.
    s.referral_decisions.disarm(id);
    s.referral_transfers.disarm(id);
    ctx.respond_status(refer, core::StatusCode(408), now);
    ctx.push_event(event::ReferralLapsed{id, core::StatusCode(408)});
  }
}

}  // namespace tovrek::ua
