// The tick's transfer steps: implicit subscriptions of received REFERs
// that reached their expiry, then referrals the application left
// unanswered past their lapse.
#include <vector>

#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {

void Agent::tick_transfers(Instant now) {
  auto due_at = [now](const std::optional<Instant>& at) { return at && !(now < *at); };
  // Calls' subscriptions first, then the referral records'.
  std::vector<CallHandle> expired;
  for (CallHandle id : timers_.call_transfers.due(now)) {
    auto call = calls_.state().calls.find(id);
    const Referral* r = call != calls_.state().calls.end() && call->second.received_referral
                            ? &call->second.received_referral->referral
                            : nullptr;
    if (!r || r->finished || !due_at(r->expires)) {
      timers_.call_transfers.arm(id, r && !r->finished ? r->expires : std::nullopt);
      continue;
    }
    expired.push_back(id);
  }
  for (CallHandle id : timers_.referral_transfers.due(now)) {
    auto found = tables_.referrals.find(id);
    const Referral* r = found != tables_.referrals.end() ? &found->second.referral : nullptr;
    if (!r || r->finished || !due_at(r->expires)) {
      timers_.referral_transfers.arm(id, r && !r->finished ? r->expires : std::nullopt);
      continue;
    }
    expired.push_back(id);
  }
  for (CallHandle id : expired)
    if (std::optional<Referral> r = referral(id); r && !r->finished)
      notify_referral(id, "terminated;reason=timeout", r->last_status, now);

  std::vector<std::pair<CallHandle, core::NonInviteServerHandle>> lapsed;
  for (CallHandle id : timers_.referral_decisions.due(now)) {
    auto found = tables_.referrals.find(id);
    if (found == tables_.referrals.end() || !found->second.referral.pending) {
      timers_.referral_decisions.disarm(id);
      continue;
    }
    if (now < found->second.lapse_at) {
      timers_.referral_decisions.arm(id, found->second.lapse_at);
      continue;
    }
    lapsed.emplace_back(id, *found->second.referral.pending);
  }
  for (auto [id, refer] : lapsed) {
    if (tables_.referrals.erase(id) == 0) continue;
    timers_.referral_decisions.disarm(id);
    timers_.referral_transfers.disarm(id);
    respond_status(refer, core::StatusCode(408), now);
    push_event(event::ReferralLapsed{id, core::StatusCode(408)});
  }
}

}  // namespace tovrek::ua
