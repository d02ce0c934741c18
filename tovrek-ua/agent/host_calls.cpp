// The host's call commands and the pump's call stages, handed to the call
// usage.
#include <utility>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/usage_context.hpp"

namespace tovrek::ua {

uint8_t Agent::call_state(CallHandle call) const { return calls_.call_state(call); }
std::optional<core::DialogHandle> Agent::call_dialog(CallHandle call) const { return calls_.call_dialog(call); }
uint8_t Agent::call_is_incoming(CallHandle call) const { return calls_.call_is_incoming(call); }
std::optional<CallIdentity> Agent::call_identity(CallHandle call) const { return calls_.call_identity(call); }
std::vector<CallHandle> Agent::call_ids() const { return calls_.call_ids(); }

Result<void, Error> Agent::send_dtmf(CallHandle call, std::string_view keys, bool plain, uint32_t duration_ms,
                                     Instant now) {
  UsageContext ctx = context();
  return calls_.send_dtmf(ctx, call, keys, plain, duration_ms, now);
}

Passed Agent::dtmf_info_stage(core::EndpointEvent event, Instant now) {
  UsageContext ctx = context();
  return calls_.dtmf_info_stage(ctx, std::move(event), now);
}

void Agent::track_call_request(CallHandle call, core::TransactionId transaction, CallRequestKind kind) {
  calls_.track_call_request(call, transaction, kind);
}

std::optional<AccountId> Agent::call_account(CallHandle call) const {
  if (calls_.contains(call)) return calls_.call_account(call);
  // A referral waiting for the application: the call it asks for goes out
  // on the referral's account, so that account's settings apply to it.
  return transfers_.referral_account(call);
}

}  // namespace tovrek::ua
