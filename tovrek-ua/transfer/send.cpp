// Transferring a call by REFER: blind, or attended through a consultation
// leg whose dialog the REFER names in Replaces; and the transferee's
// NOTIFYs that report how the call it placed went.
#include "tovrek-base/text.hpp"
#include "tovrek-core/header/text.hpp"
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/transfer/records.hpp"

namespace tovrek::ua {
namespace {

bool refer_allowed_in(CallState state) { return state == CallState::Confirmed || state == CallState::Consulting; }

}  // namespace

Result<void, Error> TransferUsage::send_refer(UsageContext& ctx, CallHandle call, std::string_view refer_to,
                                              Instant now) {
  std::optional<CallState> state = ctx.calls().call_state_of(call);
  if (!state) return make_unexpected(Error(error::NoSuchCall{}));
  const CallTransfer* part = find_call_part(call);
  std::optional<core::DialogHandle> dialog = ctx.calls().call_dialog(call);
  if ((part && part->pending_refer) || !dialog || !refer_allowed_in(*state))
    return make_unexpected(Error(error::WrongState{*state}));

  core::DialogRequestTemplate t{core::Method(core::Method::Tag::Refer)};
  t.contact(ctx.agent().call_contact(call, now));
  t.header(core::KnownName::ReferTo, refer_to);
  t.header(core::KnownName::ReferredBy, ctx.calls().call_local_address(call));
  auto sent = ctx.endpoint().send_in_dialog(*dialog, t, now);
  if (!sent) return make_unexpected(Error(error::Send{sent.error()}));

  CallTransfer& r = call_part(call);
  std::optional<core::DialogIdentity> identity = ctx.endpoint().dialog_identity(*dialog);
  r.refer_subscription = ReferSubscription{identity ? identity->local_seq : std::nullopt};
  r.pending_refer = core::TransactionId(*sent);
  ctx.agent().calls().track_call_request(call, *sent, CallRequestKind::Refer);
  ctx.agent().drive(now);
  return {};
}

Result<void, Error> TransferUsage::transfer(UsageContext& ctx, CallHandle call, const core::Uri& target, Instant now) {
  return send_refer(ctx, call, "<" + std::string(target.text()) + ">", now);
}

Result<void, Error> TransferUsage::transfer_to(UsageContext& ctx, CallHandle call, CallHandle leg, Instant now) {
  std::optional<CallState> state = ctx.calls().call_state_of(leg);
  if (!state) return make_unexpected(Error(error::NoSuchCall{}));
  std::optional<core::DialogIdentity> identity;
  if (std::optional<core::DialogHandle> dialog = ctx.calls().call_dialog(leg); refer_allowed_in(*state) && dialog)
    identity = ctx.endpoint().dialog_identity(*dialog);
  if (!identity || !identity->remote_tag) return make_unexpected(Error(error::WrongState{*state}));
  // The tags as the leg's far end compares them: its local tag is our remote one.
  std::string replaces = identity->call_id + ";to-tag=" + *identity->remote_tag + ";from-tag=" + identity->local_tag;
  std::string refer_to =
      "<" + std::string(identity->remote_target.text()) + "?Replaces=" + percent_encode(replaces) + ">";
  return send_refer(ctx, call, refer_to, now);
}

Result<CallHandle, Error> TransferUsage::consult(UsageContext& ctx, CallHandle call, CallRequest request, Instant now) {
  std::optional<CallState> state = ctx.calls().call_state_of(call);
  if (!state) return make_unexpected(Error(error::NoSuchCall{}));
  const CallTransfer* part = find_call_part(call);
  if (!refer_allowed_in(*state) || (part && part->leg) || ctx.calls().consultation_of(call))
    return make_unexpected(Error(error::WrongState{*state}));
  std::optional<AccountId> account = ctx.calls().call_account(call);
  if (!account || !ctx.accounts().contains(*account)) return make_unexpected(Error(error::NoSuchAccount{}));
  auto placed = ctx.agent().send_invite(*account, std::move(request), now);
  if (!placed) return placed;
  // The leg may already be gone if its INVITE failed within the pump.
  if (ctx.calls().contains(*placed) && ctx.calls().contains(call)) {
    ctx.agent().calls().set_consultation(*placed, call);
    set_leg(call, *placed);
  }
  return *placed;
}

void TransferUsage::on_refer_notify(UsageContext& ctx, CallHandle call, core::NonInviteServerHandle transaction,
                                    const core::RawMessage& notify, Instant now) {
  ctx.agent().respond_status(transaction, core::StatusCode(200), now);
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
  if (CallTransfer* part = find_call_part(call)) part->pending_refer.reset();
  if (terminated && status->code() < 300) ctx.agent().calls().end_call_with(ctx, call, now);
}

void TransferUsage::on_refer_failed(UsageContext& ctx, CallHandle call, core::StatusCode status) {
  if (!ctx.calls().contains(call)) return;
  if (CallTransfer* part = find_call_part(call)) {
    part->pending_refer.reset();
    part->refer_subscription.reset();
  }
  ctx.push_event(event::TransferDone{call, status});
}

}  // namespace tovrek::ua
