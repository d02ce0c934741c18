#pragma once
// What the bindings ask of an account's own connection before a REGISTER
// goes: ready, wait, or given up. The flow usage provides it.
#include "tovrek-base/time.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/flow/check.hpp"

namespace tovrek::ua {

class UsageContext;

class FlowChecks {
 public:
  virtual FlowCheck check(UsageContext& ctx, AccountId account, Instant now) = 0;

 protected:
  FlowChecks() = default;
  FlowChecks(const FlowChecks&) = default;
  FlowChecks& operator=(const FlowChecks&) = default;
  ~FlowChecks() = default;
};

}  // namespace tovrek::ua
