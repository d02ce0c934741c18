#pragma once
// A challenged request resent with its account's credentials: its new
// transaction, or none (no credentials, or a refusal) with `held` set when
// the resend waits for a stream transport.
#include <optional>

#include "tovrek-core/transaction/id.hpp"

namespace tovrek::ua {

struct ChallengeResend {
  std::optional<core::TransactionId> transaction;
  bool held = false;
};

}  // namespace tovrek::ua
