#pragma once
// What a call keeps back while no stream transport is open: each send the
// endpoint refused for want of one, as a value the call usage replays.
#include <optional>
#include <string>
#include <variant>

#include "tovrek-core/endpoint/dialog_handle.hpp"
#include "tovrek-core/message/templates.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-ua/ids.hpp"

namespace tovrek::ua {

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
