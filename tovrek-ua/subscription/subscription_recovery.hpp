#pragma once
// What the recovery ladder asks of the subscriptions: distrust those of
// the counted accounts, and restart those retrying. The subscription usage
// provides it.
#include <cstddef>
#include <functional>

#include "tovrek-base/time.hpp"
#include "tovrek-ua/ids.hpp"

namespace tovrek::ua {

class UsageContext;

class SubscriptionRecovery {
 public:
  // How many were distrusted.
  virtual size_t distrust(const std::function<bool(AccountId)>& counts) = 0;
  // Whether any request went out.
  virtual bool restart_retrying(UsageContext& ctx, Instant now) = 0;

 protected:
  SubscriptionRecovery() = default;
  SubscriptionRecovery(const SubscriptionRecovery&) = default;
  SubscriptionRecovery& operator=(const SubscriptionRecovery&) = default;
  ~SubscriptionRecovery() = default;
};

}  // namespace tovrek::ua
