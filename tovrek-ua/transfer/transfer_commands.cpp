// The host's transfer commands, run on the transfer usage: the REFERs this
// end sends and its answers to the REFERs it received.
#include "tovrek-ua/transfer/transfer_commands.hpp"

#include <utility>

#include "tovrek-base/text.hpp"
#include "tovrek-ua/agent/app_headers.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_placing.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/transfer/records.hpp"
#include "tovrek-ua/transfer/transfer_usage.hpp"

namespace tovrek::ua {
namespace {

using core::StatusCode;

// Refer-Sub: false is repeated in the 202 to confirm to the referrer that no NOTIFYs will follow.
core::ResponseTemplate refer_accepted(bool refer_sub_false) {
  core::ResponseTemplate t(StatusCode(202));
  if (refer_sub_false) t.header(core::HeaderName::other("Refer-Sub"), "false");
  return t;
}

}  // namespace

void TransferCommands::set_referrals(bool on) { usage().state_->referrals_on = on; }

// The angle brackets keep the target's own parameters part of the URI instead of the Refer-To
// field.
Result<void, Error> TransferCommands::transfer(CallHandle call, const core::Uri& target, Instant now) {
  UsageContext ctx = context();
  auto sent = usage().send_refer(ctx, call, "<" + std::string(target.text()) + ">", now);
  if (sent) after_command(now);
  return sent;
}

// The REFER goes out in `call`; `leg` only lends its dialog's identity and remote target. The
// state checks here concern the leg, while send_refer checks the call.
Result<void, Error> TransferCommands::transfer_to(CallHandle call, CallHandle leg, Instant now) {
  UsageContext ctx = context();
  std::optional<CallState> state = ctx.calls().call_state_of(leg);
  if (!state) return make_unexpected(Error(error::NoSuchCall{}));
  std::optional<core::DialogIdentity> identity;
  if (std::optional<core::DialogHandle> dialog = ctx.calls().call_dialog(leg);
      TransferUsage::refer_allowed_in(*state) && dialog)
    identity = ctx.endpoint().dialog_identity(*dialog);
  // One test covers a leg in the wrong state, one without a dialog and one whose far end has given
  // no tag yet. The error carries the leg's state, not the call's.
  if (!identity || !identity->remote_tag) return make_unexpected(Error(error::WrongState{*state}));
  // The tags as the leg's far end compares them: its local tag is our remote one.
  std::string replaces = identity->call_id + ";to-tag=" + *identity->remote_tag + ";from-tag=" + identity->local_tag;
  // With Call-ID "a@b", remote tag 1 and local tag 2 the field ends in
  // "?Replaces=a%40b%3Bto-tag%3D1%3Bfrom-tag%3D2>". ReferRequest::read undoes this at the
  // receiving end.
  std::string refer_to =
      "<" + std::string(identity->remote_target.text()) + "?Replaces=" + percent_encode(replaces) + ">";
  auto sent = usage().send_refer(ctx, call, refer_to, now);
  if (sent) after_command(now);
  return sent;
}

// Places a second call on the first one's account and ties the two together, so that transfer_to
// can join them later. A call that already has a leg is refused.
Result<CallHandle, Error> TransferCommands::consult(CallHandle call, CallRequest request, Instant now) {
  UsageContext ctx = context();
  TransferUsage& u = usage();
  std::optional<CallState> state = ctx.calls().call_state_of(call);
  if (!state) return make_unexpected(Error(error::NoSuchCall{}));
  const CallTransfer* part = u.find_call_part(call);
  if (!TransferUsage::refer_allowed_in(*state) || (part && part->leg) || ctx.calls().consultation_of(call))
    return make_unexpected(Error(error::WrongState{*state}));
  std::optional<AccountId> account = ctx.calls().call_account(call);
  if (!account || !ctx.accounts().contains(*account)) return make_unexpected(Error(error::NoSuchAccount{}));
  auto placed = ctx.call_placing().send_invite(ctx, *account, std::move(request), now);
  if (!placed) return placed;
  // The leg may already be gone if its INVITE failed within the pump.
  if (ctx.calls().contains(*placed) && ctx.calls().contains(call)) {
    // The tie is kept on both sides: the leg learns its call, and the call's part learns its leg.
    // If either call is gone neither is written, yet the handle is still returned.
    ctx.call_placing().set_consultation(*placed, call);
    u.set_leg(call, *placed);
  }
  return *placed;
}

Result<CallHandle, Error> TransferCommands::accept_referral(CallHandle id, SharedText offer,
                                                            const ReferralCallOptions& options, Instant now) {
  return accept_referral(id, PlacedOffer{std::move(offer), std::nullopt}, options, now);
}

// Answers 202, opens the subscription, then places the call, in that order: the first NOTIFY
// belongs after the 202, and place_referred_call relies on the subscription's state. An id that
// names a call takes the first path, a referral outside any call the second. If the INVITE fails
// the caller gets the error, but the REFER stays accepted and a subscribed referrer hears 503.
Result<CallHandle, Error> TransferCommands::accept_referral(CallHandle id, PlacedOffer offer,
                                                            const ReferralCallOptions& options, Instant now) {
  UsageContext ctx = context();
  // Checked before anything is taken from the referral, so after a refused header the REFER is
  // still waiting and can be accepted with other options.
  for (const auto& [name, value] : options.headers) {
    auto checked = check_app_headers(name, value, HeaderForm::Other);
    if (!checked) return make_unexpected(Error(error::Header{checked.error()}));
    for (std::string_view own : {std::string_view("Replaces"), std::string_view("Referred-By")})
      if (ascii_iequals(checked->text(), own))
        return make_unexpected(Error(error::Header{AppHeaderError{AppHeaderError::Kind::WrittenByTheStack, 0, own}}));
  }

  TransferUsage& u = usage();
  if (std::optional<CallState> state = ctx.calls().call_state_of(id)) {
    CallTransfer* part = u.find_call_part(id);
    // The request is taken out on acceptance, so a second acceptance ends here.
    if (!part || !part->received_referral || !part->received_referral->request)
      return make_unexpected(Error(error::WrongState{*state}));
    ReferRequest request = std::move(*std::exchange(part->received_referral->request, std::nullopt));
    const std::optional<AccountId> account = ctx.calls().call_account(id);
    if (!account || !ctx.accounts().contains(*account)) return make_unexpected(Error(error::NoSuchAccount{}));
    // Taken out before the answer is sent, so that the REFER's transaction is answered once.
    std::optional<core::NonInviteServerHandle> pending =
        std::exchange(part->received_referral->referral.pending, std::nullopt);
    if (!pending) return make_unexpected(Error(error::WrongState{*state}));
    // In the call's dialog: no Contact.
    if (auto sent = ctx.endpoint().respond(*pending, refer_accepted(request.refer_sub_false), now); !sent)
      return make_unexpected(Error(error::Respond{sent.error()}));
    u.start_refer_subscription(ctx, id, request.refer_sub_false, now);
    auto placed = u.place_referred_call(ctx, id, *account, request, std::move(offer), options, now);
    // Run whether or not the call was placed, as the 202 has gone out either way.
    after_command(now);
    return placed;
  }

  TransferUsage::State& s = *u.state_;
  auto found = s.referrals.find(id);
  // Outside a call, an unknown id and an already answered referral give the same error.
  if (found == s.referrals.end() || !found->second.referral.pending || !found->second.request)
    return make_unexpected(Error(error::NoSuchCall{}));
  TransferRecord& record = found->second;
  if (!ctx.accounts().contains(record.account)) return make_unexpected(Error(error::NoSuchAccount{}));
  // Copied, because the failure paths below erase the record and the answer still needs the
  // handle.
  const core::NonInviteServerHandle pending = *record.referral.pending;
  const bool refer_sub_false = record.request->refer_sub_false;
  std::optional<core::DialogHandle> dialog;
  // NOTIFYs need a dialog, and outside a call there is none until this end makes one from the
  // REFER. With Refer-Sub: false nothing will be sent, so none is made.
  if (!refer_sub_false) {
    dialog = ctx.endpoint().accept_dialog(pending);
    if (!dialog) {
      ctx.respond_status(pending, StatusCode(400), now);
      s.referrals.erase(id);
      return make_unexpected(Error(error::NoSuchCall{}));
    }
  }
  core::ResponseTemplate accepted = refer_accepted(refer_sub_false);
  accepted.contact(u.referral_contact(ctx, record.account, now));
  if (auto sent = ctx.endpoint().respond(pending, accepted, now); !sent) {
    // The dialog is not in the record yet, so erasing the record would not end it.
    if (dialog) ctx.endpoint().end_dialog(*dialog);
    s.referrals.erase(id);
    return make_unexpected(Error(error::Respond{sent.error()}));
  }
  // Moved into a local because place_referred_call may erase the record while it still holds a
  // reference to the request. `record` must not be used after that call.
  ReferRequest request = std::move(*std::exchange(record.request, std::nullopt));
  // Has to be stored before the subscription starts: send_refer_notify finds the dialog through
  // the record, and the first NOTIFY would otherwise not go out.
  record.dialog = dialog;
  const AccountId account = record.account;
  u.start_refer_subscription(ctx, id, refer_sub_false, now);
  auto placed = u.place_referred_call(ctx, id, account, request, std::move(offer), options, now);
  after_command(now);
  return placed;
}

// Accepts a REFER received in `call` with a call the application has placed itself: no INVITE is
// sent here, `placed` is only tied to the referral. Referrals held outside a call are not looked
// up.
Result<void, Error> TransferCommands::accept_transfer_placed(CallHandle call, CallHandle placed, Instant now) {
  UsageContext ctx = context();
  TransferUsage& u = usage();
  const std::optional<CallState> second = ctx.calls().call_state_of(placed);
  if (!second) return make_unexpected(Error(error::NoSuchCall{}));
  const CallTransfer* placed_part = u.find_call_part(placed);
  // A call reports to one referral at most, so one that already has a link is refused, as are an
  // ended call and the call the REFER came in.
  if (placed == call || *second == CallState::Terminated || (placed_part && placed_part->referral))
    return make_unexpected(Error(error::WrongState{*second}));
  const std::optional<CallState> first = ctx.calls().call_state_of(call);
  if (!first) return make_unexpected(Error(error::NoSuchCall{}));
  CallTransfer* part = u.find_call_part(call);
  if (!part || !part->received_referral || !part->received_referral->referral.pending ||
      !part->received_referral->request)
    return make_unexpected(Error(error::WrongState{*first}));
  const bool refer_sub_false = part->received_referral->request->refer_sub_false;
  part->received_referral->request.reset();
  const core::NonInviteServerHandle pending = *std::exchange(part->received_referral->referral.pending, std::nullopt);
  if (auto sent = ctx.endpoint().respond(pending, refer_accepted(refer_sub_false), now); !sent)
    return make_unexpected(Error(error::Respond{sent.error()}));
  u.start_refer_subscription(ctx, call, refer_sub_false, now);
  // Looked up afresh, as starting the subscription has just sent a NOTIFY.
  if (Referral* referral = u.referral_mut(ctx, call)) {
    referral->placed_call = placed;
    if (!referral->finished) {
      // Must come before finish_referral, which finds the referral through this link.
      u.call_part(placed).referral = call;
      const std::optional<CallState> target = ctx.calls().call_state_of(placed);
      // A call that was answered earlier will not report its answer again, so the 200 is reported
      // now. The referrer then gets two NOTIFYs in a row: 100 active, then 200 terminated.
      if (target == CallState::Confirmed || target == CallState::Consulting)
        u.finish_referral(ctx, placed, StatusCode(200), now);
    }
  }
  after_command(now);
  return {};
}

// Answers a waiting REFER with the application's status. No subscription starts, so no NOTIFY is
// sent. As in accept_referral, a call's own referral is tried before the table.
Result<void, Error> TransferCommands::reject_referral(CallHandle id, StatusCode status, Instant now) {
  UsageContext ctx = context();
  TransferUsage& u = usage();
  if (std::optional<CallState> state = ctx.calls().call_state_of(id)) {
    CallTransfer* part = u.find_call_part(id);
    if (!part || !part->received_referral) return make_unexpected(Error(error::WrongState{*state}));
    part->received_referral->request.reset();
    std::optional<core::NonInviteServerHandle> pending =
        std::exchange(part->received_referral->referral.pending, std::nullopt);
    if (!pending) return make_unexpected(Error(error::WrongState{*state}));
    if (auto sent = ctx.endpoint().respond(*pending, core::ResponseTemplate(status), now); !sent)
      return make_unexpected(Error(error::Respond{sent.error()}));
    // Dropped whole once the answer is out; the rest of the call's part, such as its own pending
    // REFER or its leg, is kept.
    part->received_referral.reset();
    after_command(now);
    return {};
  }
  TransferUsage::State& s = *u.state_;
  auto found = s.referrals.find(id);
  if (found == s.referrals.end() || !found->second.referral.pending)
    return make_unexpected(Error(error::NoSuchCall{}));
  // Copied before the erase, which destroys the record holding it.
  const core::NonInviteServerHandle pending = *found->second.referral.pending;
  s.referrals.erase(found);
  if (auto sent = ctx.endpoint().respond(pending, core::ResponseTemplate(status), now); !sent)
    return make_unexpected(Error(error::Respond{sent.error()}));
  after_command(now);
  return {};
}

// True only for a REFER received outside any call that still awaits its answer. One received in a
// call's dialog gives false, and so does an accepted one whose subscription is still running.
bool TransferCommands::is_referral(CallHandle id) const {
  const auto& referrals = usage().state_->referrals;
  auto found = referrals.find(id);
  return found != referrals.end() && found->second.referral.pending;
}

}  // namespace tovrek::ua
