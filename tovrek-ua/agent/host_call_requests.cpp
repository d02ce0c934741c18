// The agent's call members still reached by name: what the media engine and
// the other usages ask of a call, handed to the call usage as
// call_commands() hands it the host's.
#include <utility>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/transfer/transfer_usage.hpp"

namespace tovrek::ua {

uint8_t Agent::call_state(CallHandle call) const { return calls_.call_state(call); }
uint8_t Agent::call_is_incoming(CallHandle call) const { return calls_.call_is_incoming(call); }
std::optional<CallIdentity> Agent::call_identity(CallHandle call) const { return calls_.call_identity(call); }
std::vector<CallHandle> Agent::call_ids() const { return calls_.call_ids(); }
bool Agent::call_requires_header(CallHandle call) const { return calls_.call_requires_header(call); }
bool Agent::call_has_remote_offer(CallHandle call) const { return calls_.call_has_remote_offer(call); }

std::optional<AccountId> Agent::call_account(CallHandle call) const {
  if (calls_.contains(call)) return calls_.call_account(call);
  // A referral waiting for the application: the call it asks for goes out
  // on the referral's account, so that account's settings apply to it.
  return transfers_.referral_account(call);
}

uint8_t Agent::call_signalling_secure(CallHandle call) const {
  return calls_.call_signalling_secure(endpoint_, accounts_, call);
}
uint8_t Agent::signalling_secure(AccountId account, const CallRequest& request) const {
  return CallUsage::signalling_secure(endpoint_, this->account(account), request);
}
uint8_t Agent::referral_signalling_secure(CallHandle referring, const ReferralCallOptions& options) const {
  const uint8_t signalled = call_signalling_secure(referring);
  const std::optional<AccountId> on = call_account(referring);
  const uint8_t placed =
      CallUsage::route_secure(endpoint_, on ? this->account(*on) : nullptr, options.transport, options.destination);
  if (signalled == 0 || placed == 0) return 0;
  return signalled == 1 && placed == 1 ? 1 : 2;
}

std::string Agent::call_contact(CallHandle call, Instant now) const {
  return calls_.call_contact(accounts_, registrations_, call, now);
}

std::optional<CallIdentity> Agent::note_caller_verification(CallHandle call, const CallerVerification& verdict) {
  return calls_.note_caller_verification(call, verdict);
}

void Agent::refuse_unverified_call(CallHandle call, core::StatusCode status, const std::string& reason, Instant now) {
  UsageContext ctx = context();
  calls_.refuse_unverified_call(ctx, call, status, reason, now);
}

Result<CallHandle, Error> Agent::send_invite(AccountId account, CallRequest request, Instant now) {
  UsageContext ctx = context();
  return calls_.send_invite(ctx, account, std::move(request), now);
}
Result<void, Error> Agent::ring(CallHandle call, std::optional<core::SharedBytes> sdp, Instant now) {
  UsageContext ctx = context();
  return calls_.ring(ctx, call, std::move(sdp), now);
}
Result<void, Error> Agent::ring(CallHandle call, const core::sdp::SessionDescription& sdp, Instant now) {
  UsageContext ctx = context();
  return calls_.ring(ctx, call, sdp, now);
}
Result<void, Error> Agent::answer(CallHandle call, std::optional<core::SharedBytes> sdp, Instant now) {
  UsageContext ctx = context();
  return calls_.answer(ctx, call, std::move(sdp), now);
}
Result<void, Error> Agent::answer(CallHandle call, const core::sdp::SessionDescription& sdp, Instant now) {
  UsageContext ctx = context();
  return calls_.answer(ctx, call, sdp, now);
}
Result<void, Error> Agent::reject(CallHandle call, core::StatusCode status, Instant now,
                                  std::optional<std::string_view> why) {
  UsageContext ctx = context();
  return calls_.reject(ctx, call, status, now, why);
}
Result<void, Error> Agent::hangup(CallHandle call, Instant now) {
  UsageContext ctx = context();
  return calls_.hangup(ctx, call, now);
}
Result<void, Error> Agent::hangup_for(CallHandle call, const std::vector<Reason>& reasons, Instant now) {
  UsageContext ctx = context();
  return calls_.hangup_for(ctx, call, reasons, now);
}

}  // namespace tovrek::ua
