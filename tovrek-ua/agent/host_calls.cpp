// The host's reads of calls, answered by the call usage.
#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {

uint8_t Agent::call_state(CallHandle call) const { return calls_.call_state(call); }
std::optional<core::DialogHandle> Agent::call_dialog(CallHandle call) const { return calls_.call_dialog(call); }
uint8_t Agent::call_is_incoming(CallHandle call) const { return calls_.call_is_incoming(call); }
std::optional<CallIdentity> Agent::call_identity(CallHandle call) const { return calls_.call_identity(call); }
std::vector<CallHandle> Agent::call_ids() const { return calls_.call_ids(); }

std::optional<AccountId> Agent::call_account(CallHandle call) const {
  if (calls_.contains(call)) return calls_.call_account(call);
  // A referral waiting for the application: the call it asks for goes out
  // on the referral's account, so that account's settings apply to it.
  if (auto referral = tables_.referrals.find(call); referral != tables_.referrals.end())
    return referral->second.account;
  return std::nullopt;
}

}  // namespace tovrek::ua
