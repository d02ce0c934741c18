#pragma once
// The call usage's bookkeeping beside the call records: answered INVITEs,
// challenges waiting for the end of a pump turn, the kinds of a call's
// other requests, and the sends kept until a stream transport opens.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "tovrek-core/endpoint/dialog_handle.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/message/status_code.hpp"
#include "tovrek-core/message/templates.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-ua/agent/ids.hpp"
#include "tovrek-ua/call/state.hpp"

namespace tovrek::ua {

// The first 2xx of a placed INVITE, or a call that ended while its INVITE
// still ran (no dialog): later answers from other dialogs are not the
// call's.
struct AnsweredInvite {
  std::optional<core::DialogHandle> dialog;
  bool had_offer = false;  // the INVITE carried an offer
};

// A 401 or 407 to a placed INVITE, held until the pump turn ends.
struct HeldInviteChallenge {
  std::optional<core::RawMessage> response;
  std::optional<core::StatusCode> status;
  CallEndReason reason = CallEndReason::Refused;
  bool retrying = false;  // resent once a stream transport opens
};

// What a call's non-INVITE request is, as its call_requests entry tags it.
enum class CallRequestKind : uint8_t { Bye, Cancel, Prack, Notify, Refer, Info };

// A 401 or 407 to a call's other request, held until the pump turn ends.
struct HeldRequestChallenge {
  CallHandle call = 0;
  CallRequestKind kind = CallRequestKind::Bye;
  core::StatusCode status;
  bool retrying = false;
};

// A 401 or 407 to a call's re-INVITE or UPDATE, held until the pump turn
// ends; `retrying` while its answer waits for a stream transport.
struct HeldSessionChallenge {
  CallHandle call = 0;
  core::StatusCode status;
  std::optional<core::RawMessage> response;
  bool retrying = false;
};

// Sends the endpoint refused for want of a stream transport, replayed once
// one opens. An entry equal to a kept one replaces it.
namespace deferred {
struct DialogAck {
  core::DialogHandle dialog;
  core::SharedBytes body;
};
struct InviteAck {
  core::InviteClientHandle invite;
  core::SharedBytes body;
};
struct Prack {
  core::ProvisionalId provisional;
  core::SharedBytes body;
};
struct CallNotify {
  std::string event;  // the Event value
  core::DialogRequestTemplate request;
  core::DialogHandle dialog;
  CallHandle call = 0;
};
struct DialogBye {
  core::DialogHandle dialog;
};
struct CallBye {
  core::DialogHandle dialog;
  CallHandle call = 0;
};
struct CallReoffer {
  CallHandle call = 0;
};
struct Resubscription {
  SubscriptionHandle subscription = 0;
};
}  // namespace deferred

using DeferredSend = std::variant<deferred::DialogAck, deferred::InviteAck, deferred::Prack, deferred::CallNotify,
                                  deferred::DialogBye, deferred::CallBye, deferred::CallReoffer,
                                  deferred::Resubscription>;

// Same kind and same subject: dialog, INVITE, provisional, dialog and
// event, call or subscription.
bool same_deferred_send(const DeferredSend& a, const DeferredSend& b);

// The dialog an entry is sent in; none for those named by call or
// subscription alone.
std::optional<core::DialogHandle> deferred_dialog(const DeferredSend& entry);

}  // namespace tovrek::ua
