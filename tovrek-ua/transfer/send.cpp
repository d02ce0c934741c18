// Transferring a call by REFER: blind, or attended through a consultation
// leg whose dialog the REFER names in Replaces; and the transferee's
// NOTIFYs that report how the call it placed went.
#include "tovrek-base/text.hpp"
#include "tovrek-core/header/text.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_dialog_requests.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/transfer/records.hpp"

namespace tovrek::ua {

// The states in which a call may be sent a REFER. The same test decides whether a call can serve
// as a consultation leg or start one.
bool TransferUsage::refer_allowed_in(CallState state) {
  return state == CallState::Confirmed || state == CallState::Consulting;
}

// `refer_to` is the complete field value, angle brackets included. The call's part is written only
// after the send succeeded, so a failed send leaves no REFER pending.
Result<void, Error> TransferUsage::send_refer(UsageContext& ctx, CallHandle call, std::string_view refer_to,
                                              Instant now) {
  std::optional<CallState> state = ctx.calls().call_state_of(call);
  if (!state) return make_unexpected(Error(error::NoSuchCall{}));
  const CallTransfer* part = find_call_part(call);
  std::optional<core::DialogHandle> dialog = ctx.calls().call_dialog(call);
  // One REFER at a time: pending_refer stays set until a final status, a terminated subscription
  // or a failure clears it.
  if ((part && part->pending_refer) || !dialog || !refer_allowed_in(*state))
    return make_unexpected(Error(error::WrongState{*state}));

  core::DialogRequestTemplate t{core::Method(core::Method::Tag::Refer)};
  t.contact(ctx.calls().call_contact(ctx, call, now));
  t.header(core::KnownName::ReferTo, refer_to);
  t.header(core::KnownName::ReferredBy, ctx.calls().call_local_address(call));
  auto sent = ctx.endpoint().send_in_dialog(*dialog, t, now);
  if (!sent) return make_unexpected(Error(error::Send{sent.error()}));

  CallTransfer& r = call_part(call);
  // Read after the send, so that the dialog's local sequence number is the one this REFER used.
  std::optional<core::DialogIdentity> identity = ctx.endpoint().dialog_identity(*dialog);
  r.refer_subscription = ReferSubscription{identity ? identity->local_seq : std::nullopt};
  r.pending_refer = core::TransactionId(*sent);
  ctx.call_dialog_requests().track_call_request(call, *sent, CallRequestKind::Refer);
  return {};
}

// Turns a NOTIFY's status line into an event: below 200 is progress, anything else is the outcome.
// The subscription state and the status are judged separately.
void TransferUsage::on_refer_notify(UsageContext& ctx, CallHandle call, core::NonInviteServerHandle transaction,
                                    const core::RawMessage& notify, Instant now) {
  // Answered before anything else, so the NOTIFY gets its 200 even if the call is gone or the body
  // cannot be read.
  ctx.respond_status(transaction, core::StatusCode(200), now);
  if (!ctx.calls().contains(call)) return;
  bool terminated = false;
  if (std::optional<std::string_view> state = notify.header(core::KnownName::SubscriptionState))
    terminated = ascii_iequals(core::split_params(*state).main, "terminated");
  if (terminated)
    if (CallTransfer* part = find_call_part(call)) {
      part->pending_refer.reset();
      part->refer_subscription.reset();
    }
  std::optional<core::StatusCode> status = read_sipfrag_status(notify.body_text());
  if (!status) return;
  if (status->code() < 200) {
    ctx.push_event(event::TransferProgress{call, *status});
    return;
  }
  ctx.push_event(event::TransferDone{call, *status});
  // A final status frees the call for another REFER even while the subscription is still active.
  if (CallTransfer* part = find_call_part(call)) part->pending_refer.reset();
  // The call is hung up only if the subscription has ended and the outcome is a success. After a
  // terminated 486 it stays up, and the user can go on talking or try another target.
  if (terminated && status->code() < 300) ctx.call_dialog_requests().end_call_with(ctx, call, now);
}

// The application gets the same TransferDone as for an outcome reported by NOTIFY, here with the
// status the REFER itself failed with.
void TransferUsage::on_refer_failed(UsageContext& ctx, CallHandle call, core::StatusCode status) {
  if (!ctx.calls().contains(call)) return;
  if (CallTransfer* part = find_call_part(call)) {
    part->pending_refer.reset();
    part->refer_subscription.reset();
  }
  ctx.push_event(event::TransferDone{call, status});
}

}  // namespace tovrek::ua
