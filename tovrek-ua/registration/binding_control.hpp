#pragma once
// What the server location and the recovery ladder ask of the account
// bindings: a REGISTER sent once a location settles (or its failure
// handled), a retry, a re-registration toward a new target, and the
// distrust and re-registration a recovery runs. The registration usage
// provides it.
#include <cstddef>
#include <functional>
#include <optional>

#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/message/status_code.hpp"
#include "tovrek-ua/error.hpp"
#include "tovrek-ua/ids.hpp"

namespace tovrek::ua {

class UsageContext;

class BindingControl {
 public:
  virtual Result<void, Error> send_register(UsageContext& ctx, AccountId id, bool remove, Instant now) = 0;
  virtual void register_send_failed(UsageContext& ctx, AccountId id, const Error& error, Instant now) = 0;
  virtual void schedule_registration(UsageContext& ctx, AccountId id, std::optional<core::StatusCode> status,
                                     std::optional<core::RawMessage> response, std::optional<uint32_t> retry_after,
                                     Instant now) = 0;
  virtual void reregister_on_new_target(UsageContext& ctx, AccountId id, Instant now) = 0;
  virtual size_t distrust(UsageContext& ctx, const std::function<bool(AccountId)>& counts) = 0;
  virtual bool reregister_unverified(UsageContext& ctx, Instant now) = 0;

 protected:
  BindingControl() = default;
  BindingControl(const BindingControl&) = default;
  BindingControl& operator=(const BindingControl&) = default;
  ~BindingControl() = default;
};

}  // namespace tovrek::ua
