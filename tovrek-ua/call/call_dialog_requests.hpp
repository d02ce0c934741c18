#pragma once
// What the transfer usage asks of the call usage for the requests it sends
// in a call's dialog: its REFER filed with the call's other requests, its
// NOTIFYs sent and filed, and the BYE that ends a call transferred away.
#include <cstdint>
#include <string>

#include "tovrek-base/time.hpp"
#include "tovrek-core/endpoint/dialog_handle.hpp"
#include "tovrek-core/message/templates.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-ua/ids.hpp"

namespace tovrek::ua {

class UsageContext;
enum class CallRequestKind : uint8_t;

class CallDialogRequests {
 public:
  // Files a call's other request under its transaction, with the account
  // that answers its challenges.
  virtual void track_call_request(CallHandle call, core::TransactionId transaction, CallRequestKind kind) = 0;
  // Files `account` to answer the challenges of the owner's requests of
  // `kind` filed without one: a referral's NOTIFYs, whose owner is no call.
  virtual void note_request_account(CallHandle owner, CallRequestKind kind, AccountId account) = 0;
  virtual void send_call_notify(UsageContext& ctx, CallHandle call, core::DialogHandle dialog, std::string event,
                                core::DialogRequestTemplate request, Instant now) = 0;
  // This end's own hang-up; a BYE waiting for a stream transport is kept.
  virtual void end_call_with(UsageContext& ctx, CallHandle call, Instant now) = 0;

 protected:
  CallDialogRequests() = default;
  CallDialogRequests(const CallDialogRequests&) = default;
  CallDialogRequests& operator=(const CallDialogRequests&) = default;
  ~CallDialogRequests() = default;
};

}  // namespace tovrek::ua
