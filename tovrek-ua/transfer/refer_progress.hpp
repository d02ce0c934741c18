#pragma once
// What the call usage tells the transfer usage of its calls: a REFER's
// failure or move to a new transaction, a referred call's outcome, and a
// call's fork, takeover and end.
#include "tovrek-base/time.hpp"
#include "tovrek-core/message/status_code.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-ua/ids.hpp"

namespace tovrek::ua {

class UsageContext;
enum class CallRequestKind : uint8_t;

class ReferProgress {
 public:
  // The call's REFER failed (a final status of 300 or more, 408, 503).
  virtual void on_refer_failed(UsageContext& ctx, CallHandle call, core::StatusCode status) = 0;
  // A call placed for a referral reports a status to the referrer.
  virtual void finish_referral(UsageContext& ctx, CallHandle call, core::StatusCode status, Instant now) = 0;
  // A call ended; a fork sibling reports to the referral its call was
  // placed for; the answered sibling takes over from the call it was
  // copied from.
  virtual void forget_call(CallHandle call) = 0;
  virtual void call_forked(CallHandle call, CallHandle sibling) = 0;
  virtual void call_took_over(const UsageContext& ctx, CallHandle parent, CallHandle call) = 0;
  // A call's request went again on a new transaction.
  virtual void refer_moved(UsageContext& ctx, CallHandle call, core::TransactionId old_key,
                           core::TransactionId new_key, CallRequestKind kind) = 0;

 protected:
  ~ReferProgress() = default;
};

}  // namespace tovrek::ua
