#pragma once
// What the bindings and the server location tell the recovery ladder: a
// REGISTER succeeded, a location settled, addresses arrived. The lifecycle usage provides it.
#include "tovrek-base/time.hpp"
#include "tovrek-ua/ids.hpp"

namespace tovrek::ua {

class UsageContext;

class RecoveryNotes {
 public:
  // Any REGISTER success: the recovery ends and Running is reported.
  virtual void recovery_ended_by_register(UsageContext& ctx) = 0;
  virtual void location_settled(AccountId account, bool located) = 0;
  // A lookup's answer the locator took: a recovery that waited for
  // addresses goes on.
  virtual void addresses_arrived(UsageContext& ctx, Instant now) = 0;

 protected:
  RecoveryNotes() = default;
  RecoveryNotes(const RecoveryNotes&) = default;
  RecoveryNotes& operator=(const RecoveryNotes&) = default;
  ~RecoveryNotes() = default;
};

}  // namespace tovrek::ua
