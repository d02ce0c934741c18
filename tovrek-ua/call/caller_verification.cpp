// The call's side of a received call's caller verification: the verdict
// written on the call's identity, and the refusal a refusing account's
// verdict asks for.
#include <string>

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_usage.hpp"

namespace tovrek::ua {

std::optional<CallIdentity> CallUsage::note_caller_verification(CallHandle call, const CallerVerification& verdict) {
  auto found = state_->calls.find(call);
  std::optional<CallIdentity> identity;
  if (found != state_->calls.end() && found->second.verification.identity) {
    identity = *found->second.verification.identity;
    identity->caller.verification = verdict;
    found->second.verification.identity = std::make_shared<const CallIdentity>(*identity);
  }
  return identity;
}

void CallUsage::refuse_unverified_call(UsageContext& ctx, CallHandle call, core::StatusCode status,
                                       const std::string& reason, Instant now) {
  auto found = state_->calls.find(call);
  if (found != state_->calls.end() && found->second.signalling.invite_transaction) {
    core::ResponseTemplate t{status};
    t.reason_text = reason;
    (void)ctx.endpoint().respond_invite(*found->second.signalling.invite_transaction, t, now);
  }
  end_call(ctx, call, CallEndReason::Refused, status, std::nullopt, now);
}

}  // namespace tovrek::ua
