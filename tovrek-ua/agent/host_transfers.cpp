// The host's transfer commands and the pump's transfer stage, handed to
// the transfer usage.
#include <utility>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/transfer/transfer_usage.hpp"

namespace tovrek::ua {

Result<void, Error> Agent::transfer(CallHandle call, const core::Uri& target, Instant now) {
  UsageContext ctx = context();
  return transfers_.transfer(ctx, call, target, now);
}

Result<CallHandle, Error> Agent::consult(CallHandle call, CallRequest request, Instant now) {
  UsageContext ctx = context();
  return transfers_.consult(ctx, call, std::move(request), now);
}

Result<void, Error> Agent::transfer_to(CallHandle call, CallHandle leg, Instant now) {
  UsageContext ctx = context();
  return transfers_.transfer_to(ctx, call, leg, now);
}

Result<CallHandle, Error> Agent::accept_referral(CallHandle id, SharedText offer, const ReferralCallOptions& options,
                                                 Instant now) {
  return accept_referral(id, PlacedOffer{std::move(offer), std::nullopt}, options, now);
}

Result<CallHandle, Error> Agent::accept_referral(CallHandle id, PlacedOffer offer, const ReferralCallOptions& options,
                                                 Instant now) {
  UsageContext ctx = context();
  return transfers_.accept_referral(ctx, id, std::move(offer), options, now);
}

Result<void, Error> Agent::accept_transfer_placed(CallHandle call, CallHandle placed, Instant now) {
  UsageContext ctx = context();
  return transfers_.accept_transfer_placed(ctx, call, placed, now);
}

Result<void, Error> Agent::reject_referral(CallHandle id, core::StatusCode status, Instant now) {
  UsageContext ctx = context();
  return transfers_.reject_referral(ctx, id, status, now);
}

uint8_t Agent::referral_kind(CallHandle id) const { return transfers_.referral_kind(id); }

Passed Agent::on_transfer_request(core::EndpointEvent event, Instant now) {
  UsageContext ctx = context();
  return transfers_.on_event(ctx, std::move(event), now);
}

}  // namespace tovrek::ua
