#pragma once
// Where a received call's caller verification lands in the call usage: the
// verdict written on the call's identity, or the call refused with the
// verdict's status.
#include <optional>
#include <string>

#include "tovrek-base/time.hpp"
#include "tovrek-core/message/status_code.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/call/identity.hpp"

namespace tovrek::ua {

class UsageContext;
struct CallerVerification;

class CallerVerdicts {
 public:
  // The verdict written on the received call's identity: that identity,
  // none without the call or one.
  virtual std::optional<CallIdentity> note_caller_verification(CallHandle call, const CallerVerification& verdict) = 0;
  // The INVITE answered with `status` and `reason`, and the call refused.
  virtual void refuse_unverified_call(UsageContext& ctx, CallHandle call, core::StatusCode status,
                                      const std::string& reason, Instant now) = 0;

 protected:
  CallerVerdicts() = default;
  CallerVerdicts(const CallerVerdicts&) = default;
  CallerVerdicts& operator=(const CallerVerdicts&) = default;
  ~CallerVerdicts() = default;
};

}  // namespace tovrek::ua
