#pragma once
// What the call usage asks of the caller verification: a received call's
// verification started, whether it still waits, and its end.
#include <optional>

#include "tovrek-base/time.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-ua/ids.hpp"

namespace tovrek::ua {

class UsageContext;

class CallVerification {
 public:
  // Concluded at once, left waiting for its certificate, or skipped and the
  // call offered, as the account's policy asks.
  virtual void verify_or_offer(UsageContext& ctx, CallHandle call, std::optional<AccountId> account,
                               const core::RawMessage& invite, Instant now) = 0;
  // Whether the call's verification waits for its certificate.
  virtual bool waiting(CallHandle call) const = 0;
  // The call ended: its wait goes without a verdict.
  virtual void forget_call(CallHandle call) = 0;

 protected:
  ~CallVerification() = default;
};

}  // namespace tovrek::ua
