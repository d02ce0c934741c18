// The call's side of a received call's caller verification: the verdict
// written on the call's identity, and the refusal a refusing account's
// verdict asks for.
#include <string>

#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {

std::optional<CallIdentity> Agent::note_caller_verification(CallHandle call, const CallerVerification& verdict) {
  auto found = calls_.state().calls.find(call);
  std::optional<CallIdentity> identity;
  if (found != calls_.state().calls.end() && found->second.identity) {
    identity = *found->second.identity;
    identity->caller.verification = verdict;
    found->second.identity = std::make_shared<const CallIdentity>(*identity);
  }
  return identity;
}

void Agent::refuse_unverified_call(CallHandle call, core::StatusCode status, const std::string& reason, Instant now) {
  auto found = calls_.state().calls.find(call);
  if (found != calls_.state().calls.end() && found->second.invite_transaction) {
    core::ResponseTemplate t{status};
    t.reason_text = reason;
    (void)endpoint_.respond_invite(*found->second.invite_transaction, t, now);
  }
  end_call(call, CallEndReason::Refused, status, std::nullopt, now);
}

}  // namespace tovrek::ua
