#pragma once
// What another usage asks of the registration usage when it needs the
// account reachable now: a REGISTER, as the host's refresh sends one.
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-ua/error.hpp"
#include "tovrek-ua/ids.hpp"

namespace tovrek::ua {

class UsageContext;

class BindingRefresh {
 public:
  // A REGISTER now unless one is in flight or the registration stopped; a
  // send that fails is tried again when input next arrives on the
  // account's transport.
  virtual Result<void, Error> refresh_binding(UsageContext& ctx, AccountId id, Instant now) = 0;

 protected:
  BindingRefresh() = default;
  BindingRefresh(const BindingRefresh&) = default;
  BindingRefresh& operator=(const BindingRefresh&) = default;
  ~BindingRefresh() = default;
};

}  // namespace tovrek::ua
