#pragma once
// An incoming call whose caller verification waits for its certificate.
#include "tovrek-base/time.hpp"
#include "tovrek-identity/verify/pending_verification.hpp"

namespace tovrek::ua {

struct WaitingVerification {
  identity::PendingVerification pending;
  Instant deadline;
};

}  // namespace tovrek::ua
