#pragma once
// An incoming call whose caller verification waits for its certificate.
#include <optional>

#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-identity/verify/pending_verification.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/stir/claims.hpp"
#include "tovrek-ua/stir/policy.hpp"

namespace tovrek::ua {

// The request a verdict is about and what it is checked against.
struct VerificationRequest {
  core::RawMessage invite;
  std::optional<AccountId> account;  // none: received outside every account
  ClaimedParties claimed;
  StirPolicy policy = StirPolicy::Report;
};

// The call's verification until its certificate comes; the usage's
// timer index holds when it stops waiting.
struct WaitingVerification {
  identity::PendingVerification pending;
  VerificationRequest request;
};

}  // namespace tovrek::ua
