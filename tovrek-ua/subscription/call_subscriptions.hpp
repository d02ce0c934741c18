#pragma once
// What the call usage asks of the subscriptions: the conference of a focus
// its far end named, and a resubscription that waited for a stream
// transport.
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/uri.hpp"
#include "tovrek-ua/error.hpp"
#include "tovrek-ua/ids.hpp"

namespace tovrek::ua {

class UsageContext;

class CallSubscriptions {
 public:
  // The conference package of `focus`, from `account`.
  virtual Result<SubscriptionHandle, Error> subscribe_conference_of(UsageContext& ctx, AccountId account,
                                                                    core::Uri focus, Instant now) = 0;
  // A refresh, or a SUBSCRIBE outside a dialog when it has none.
  virtual void resubscribe(UsageContext& ctx, SubscriptionHandle subscription, Instant now) = 0;

 protected:
  ~CallSubscriptions() = default;
};

}  // namespace tovrek::ua
