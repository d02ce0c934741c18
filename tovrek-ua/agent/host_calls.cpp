// The host's call commands and the pump's call stages, handed to the call
// usage.
#include <utility>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/transfer/transfer_usage.hpp"

namespace tovrek::ua {

// Passes call queries, commands and pump stages on to calls_, which keeps the call state. A method
// that needs the agent's shared services builds a UsageContext with context() and lends it for
// that one call, while the const readers hand over just the tables they need, such as accounts_ or
// registrations_. A stage takes its event by value and returns it when it is left for the next
// stage, or empty once consumed. Two methods decide something here: call_account falls back to
// transfers_, and referral_signalling_secure joins two ratings into one.
uint8_t Agent::call_state(CallHandle call) const { return calls_.call_state(call); }
std::optional<core::DialogHandle> Agent::call_dialog(CallHandle call) const { return calls_.call_dialog(call); }
uint8_t Agent::call_is_incoming(CallHandle call) const { return calls_.call_is_incoming(call); }
std::optional<CallIdentity> Agent::call_identity(CallHandle call) const { return calls_.call_identity(call); }
std::vector<CallHandle> Agent::call_ids() const { return calls_.call_ids(); }

Result<void, Error> Agent::send_dtmf(CallHandle call, std::string_view keys, bool plain, uint32_t duration_ms,
                                     Instant now) {
  // The context is a local lent by reference, so nothing called here may keep that reference after
  // the method returns.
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
  // A handle that calls_ holds is answered by calls_ alone; transfers_ is asked only for a handle
  // it does not hold.
  if (calls_.contains(call)) return calls_.call_account(call);
  // A referral waiting for the application: the call it asks for goes out
  // on the referral's account, so that account's settings apply to it.
  return transfers_.referral_account(call);
}

bool Agent::call_has_remote_offer(CallHandle call) const { return calls_.call_has_remote_offer(call); }
Result<void, Error> Agent::set_call_headers(CallHandle call,
                                            std::span<const std::pair<core::HeaderName, std::string>> fields) {
  return calls_.set_call_headers(call, fields);
}
uint8_t Agent::call_signalling_secure(CallHandle call) const {
  return calls_.call_signalling_secure(endpoint_, accounts_, call);
}
uint8_t Agent::signalling_secure(AccountId account, const CallRequest& request) const {
  // The parameter hides the member function of the same name, so this-> is needed to look up the
  // account. There is no call yet, so the rating is worked out from the request.
  return CallUsage::signalling_secure(endpoint_, this->account(account), request);
}
// Rates a call a referral asks for by its weaker half: how the referring call is signalled and how
// the new call would be routed. Ratings 1 and 1 give 1, 1 and 2 give 2, and 2 and 0 give 0.
uint8_t Agent::referral_signalling_secure(CallHandle referring, const ReferralCallOptions& options) const {
  const uint8_t signalled = call_signalling_secure(referring);
  // Going through call_account lets this also work for a referral that is still waiting and is not
  // yet a call.
  const std::optional<AccountId> on = call_account(referring);
  // With no account found, a null account is passed and the route is rated from the options'
  // transport and destination.
  const uint8_t placed =
      CallUsage::route_secure(endpoint_, on ? this->account(*on) : nullptr, options.transport, options.destination);
  // Zero is tested first, because the line below would turn 0 paired with 1 or 2 into 2.
  if (signalled == 0 || placed == 0) return 0;
  return signalled == 1 && placed == 1 ? 1 : 2;
}
Result<void, Error> Agent::redirect(CallHandle call, RedirectTargets targets, Instant now) {
  UsageContext ctx = context();
  return calls_.redirect(ctx, call, std::move(targets), now);
}

std::string Agent::call_contact(CallHandle call, Instant now) const {
  return calls_.call_contact(accounts_, registrations_, call, now);
}
void Agent::supported_value(CallHandle call, std::vector<std::pair<core::HeaderName, std::string>>& fields) const {
  // The result comes back through fields, the caller's own list, which is passed on to be changed
  // in place.
  calls_.supported_value(accounts_, call, fields);
}
bool Agent::account_has_instance_id(CallHandle call) const {
  return calls_.account_has_instance_id(accounts_, call);
}

Passed Agent::on_invite_response(core::EndpointEvent event, Instant now) {
  UsageContext ctx = context();
  return calls_.on_invite_response(ctx, std::move(event), now);
}

void Agent::accept_invite(core::InviteServerHandle transaction, const core::RawMessage& invite, Instant now) {
  UsageContext ctx = context();
  calls_.accept_invite(ctx, transaction, invite, now);
}
Result<void, Error> Agent::ring(CallHandle call, std::optional<core::SharedBytes> sdp, Instant now) {
  UsageContext ctx = context();
  // This overload takes the session description as ready bytes, or none at all; the one below
  // takes it in structured form and leaves the caller's object untouched.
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
bool Agent::call_requires_header(CallHandle call) const { return calls_.call_requires_header(call); }
Passed Agent::prack_stage(core::EndpointEvent event, Instant now) {
  UsageContext ctx = context();
  return calls_.prack_stage(ctx, std::move(event), now);
}
Passed Agent::session_change_stage(core::EndpointEvent event, Instant now) {
  UsageContext ctx = context();
  return calls_.session_change_stage(ctx, std::move(event), now);
}
Result<CallHandle, Error> Agent::send_invite(AccountId account, CallRequest request, Instant now) {
  UsageContext ctx = context();
  return calls_.send_invite(ctx, account, std::move(request), now);
}

}  // namespace tovrek::ua
