// The application's answers to a received REFER, the referred call it
// places, and the NOTIFYs of the implicit subscription that report that
// call's progress to the referrer.
#include "tovrek-base/text.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_dialog_requests.hpp"
#include "tovrek-ua/call/call_placing.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/registration/registration_usage.hpp"
#include "tovrek-ua/transfer/records.hpp"

namespace tovrek::ua {
namespace {

using core::StatusCode;
// The full life of an accepted referral's subscription. It sets the expiry timer, the seconds in
// the first NOTIFY, and the fallback when a referral has no recorded expiry.
constexpr Duration kReferSubscription = Duration::from_secs(3600);

// The whole seconds left, at least 1.
std::string refer_active_state(std::optional<Instant> expires, Instant now) {
  // With 0.4 s left, secs() is 0 and the floor makes it "active;expires=1": an active state must
  // not announce zero seconds.
  uint64_t left = expires ? expires->duration_since(now).secs() : kReferSubscription.secs();
  return "active;expires=" + std::to_string(std::max<uint64_t>(left, 1));
}

}  // namespace

// An id names either a call or a referral held outside any call. A live call is decisive: if it
// holds no received REFER the answer is none, without a look in the referral table. The result is
// a copy.
std::optional<Referral> TransferUsage::referral(const UsageContext& ctx, CallHandle id) const {
  if (ctx.calls().contains(id)) {
    const CallTransfer* part = find_call_part(id);
    if (!part || !part->received_referral) return std::nullopt;
    return part->received_referral->referral;
  }
  auto found = state_->referrals.find(id);
  return found == state_->referrals.end() ? std::nullopt : std::optional(found->second.referral);
}

// Same lookup as referral(), but it points into the stored record. forget_referral may erase that
// record, so callers look it up again after a step that sends.
Referral* TransferUsage::referral_mut(UsageContext& ctx, CallHandle id) {
  if (ctx.calls().contains(id)) {
    CallTransfer* part = find_call_part(id);
    return part && part->received_referral ? &part->received_referral->referral : nullptr;
  }
  auto found = state_->referrals.find(id);
  return found == state_->referrals.end() ? nullptr : &found->second.referral;
}

void TransferUsage::set_referral_expiry(UsageContext& ctx, CallHandle id, std::optional<Instant> at) {
  if (ctx.calls().contains(id))
    set_call_transfer_timer(ctx, id, at);
  else
    set_referral_transfer_timer(id, at);
}

// Runs once the 202 is out. With Refer-Sub: false the referral is finished from the start, so no
// timer is set, no NOTIFY goes out, and forget_referral may drop the record as soon as the call is
// placed. Otherwise the referrer at once gets a 100 with "active;expires=3600".
void TransferUsage::start_refer_subscription(UsageContext& ctx, CallHandle id, bool refer_sub_false, Instant now) {
  Referral* referral = referral_mut(ctx, id);
  if (!referral) return;
  // forget_referral keeps a record while this is set, so it must be cleared before the referral
  // can end.
  referral->pending.reset();
  referral->finished = refer_sub_false;
  if (refer_sub_false) return;
  set_referral_expiry(ctx, id, now + kReferSubscription);
  send_refer_notify(ctx, id, sipfrag_line(StatusCode(100)), refer_active_state(now + kReferSubscription, now), now);
}

// Places the INVITE and ties the new call to the referral. Call start_refer_subscription first:
// the `finished` it sets decides here whether the call's progress is reported. An error returned
// here comes after the REFER was accepted.
Result<CallHandle, Error> TransferUsage::place_referred_call(UsageContext& ctx, CallHandle id, AccountId account,
                                                             const ReferRequest& request, PlacedOffer offer,
                                                             const ReferralCallOptions& options, Instant now) {
  CallRequest placing = CallRequest::with_offer(CallRequest(request.target), std::move(offer));
  // This replaces the whole header list, so Replaces and Referred-By have to be appended after it.
  placing.headers = options.headers;
  if (request.replaces) placing.headers.emplace_back("Replaces", std::string(request.replaces->begin(), request.replaces->end()));
  if (request.referred_by) placing.headers.emplace_back("Referred-By", *request.referred_by);
  placing.transport = options.transport;
  placing.destination = options.destination;
  placing.keep_all_forks = options.keep_all_forks;

  // The referred-by text is the referrer's: the INVITE's header check
  // refuses what would break the message, and the referrer hears 503.
  auto placed = ctx.call_placing().send_invite(ctx, account, std::move(placing), now);
  if (placed) {
    if (Referral* referral = referral_mut(ctx, id)) {
      referral->placed_call = *placed;
      // The link finish_referral follows from the call back to its referral. It is left out when
      // nobody is to be notified, or when the call ended while its INVITE was being sent.
      if (!referral->finished && ctx.calls().contains(*placed)) call_part(*placed).referral = id;
    }
    // Does nothing while the subscription runs. It drops the record of a Refer-Sub: false
    // referral, which has no further use once its call is placed.
    forget_referral(ctx, id);
  } else {
    notify_referral(ctx, id, "terminated;reason=noresource", StatusCode(503), now);
  }
  return placed;
}

// Goes from the placed call to its referral through the part's `referral` link. A 180 goes out as
// an active NOTIFY with the seconds left; a 200 or a 486 ends the subscription through
// notify_referral.
void TransferUsage::finish_referral(UsageContext& ctx, CallHandle call, StatusCode status, Instant now) {
  const CallTransfer* part = ctx.calls().contains(call) ? find_call_part(call) : nullptr;
  if (!part || !part->referral) return;
  const CallHandle id = *part->referral;
  Referral* referral = referral_mut(ctx, id);
  // Once a final status has been reported, later ones are dropped here.
  if (!referral || referral->finished) return;
  if (status.code() >= 200) {
    notify_referral(ctx, id, "terminated;reason=noresource", status, now);
    return;
  }
  referral->last_status = status;
  send_refer_notify(ctx, id, sipfrag_line(status), refer_active_state(referral->expires, now), now);
}

// Ends a referral: last NOTIFY, finished mark, timer, link from the placed call, record. The
// NOTIFY has to go first, because forget_referral ends the dialog it travels in.
void TransferUsage::notify_referral(UsageContext& ctx, CallHandle id, std::string_view state, StatusCode status,
                                    Instant now) {
  Referral* referral = referral_mut(ctx, id);
  if (!referral) return;
  if (!referral->finished) send_refer_notify(ctx, id, sipfrag_line(status), std::string(state), now);
  // Looked up again, as the pointer is not relied on across the send.
  referral = referral_mut(ctx, id);
  if (!referral) return;
  referral->finished = true;
  referral->last_status = status;
  // Copied out now, so the steps below do not depend on the referral staying in place.
  const std::optional<CallHandle> placed = referral->placed_call;
  set_referral_expiry(ctx, id, std::nullopt);
  // The link is cut only if it still names this referral; the placed call may have ended or been
  // tied to another.
  if (placed && ctx.calls().contains(*placed))
    if (CallTransfer* part = find_call_part(*placed); part && part->referral == id) part->referral.reset();
  forget_referral(ctx, id);
}

// Sends nothing when referral_dialog finds no dialog to send in.
void TransferUsage::send_refer_notify(UsageContext& ctx, CallHandle id, const std::string& sipfrag,
                                      const std::string& state, Instant now) {
  std::optional<std::pair<core::DialogHandle, std::string>> in = referral_dialog(ctx, id, now);
  if (!in) return;
  std::optional<Referral> referral = this->referral(ctx, id);
  std::string event = "refer";
  // A REFER with CSeq number 7 gives "refer;id=7", which lets the referrer tell the subscriptions
  // of several REFERs in one dialog apart.
  if (referral && referral->refer_id) event += ";id=" + std::to_string(*referral->refer_id);
  core::DialogRequestTemplate t{core::Method(core::Method::Tag::Notify)};
  t.contact(in->second);
  t.header(core::KnownName::Event, event);
  t.header(core::KnownName::SubscriptionState, state);
  t.body("message/sipfrag;version=2.0", std::make_shared<const Bytes>(sipfrag.begin(), sipfrag.end()));
  ctx.call_dialog_requests().send_call_notify(ctx, id, in->first, event, std::move(t), now);
  // A referral's NOTIFYs answer challenges with its account's credentials.
  auto record = state_->referrals.find(id);
  // An id that names a call has no record in this table, so no account is noted for it here.
  if (record == state_->referrals.end()) return;
  ctx.call_dialog_requests().note_request_account(id, CallRequestKind::Notify, record->second.account);
}

// The dialog a NOTIFY goes in, with this end's Contact worked out for `now`. None when the call
// has no dialog yet, or when the record has none, as after Refer-Sub: false.
std::optional<std::pair<core::DialogHandle, std::string>> TransferUsage::referral_dialog(const UsageContext& ctx,
                                                                                         CallHandle id,
                                                                                         Instant now) const {
  if (ctx.calls().contains(id)) {
    std::optional<core::DialogHandle> dialog = ctx.calls().call_dialog(id);
    if (!dialog) return std::nullopt;
    return std::pair{*dialog, ctx.calls().call_contact(ctx, id, now)};
  }
  auto found = state_->referrals.find(id);
  if (found == state_->referrals.end() || !found->second.dialog) return std::nullopt;
  return std::pair{*found->second.dialog, referral_contact(ctx, found->second.account, now)};
}

// Empty when the account or its registration is gone; callers pass the text on as it is.
std::string TransferUsage::referral_contact(const UsageContext& ctx, AccountId account, Instant now) const {
  auto acc = ctx.accounts().find(account);
  if (acc == ctx.accounts().end() || !ctx.registrations().contains(account)) return {};
  const RegistrarInfo* server = ctx.registrations().is_account_server(ctx.accounts(), account, std::nullopt, now);
  return RegistrationUsage::contact_value(acc->second, server, false);
}

// Drops a record only when its REFER is answered and its referral finished, so it can be called at
// any stage and more than once. A referral inside a call is not in this table and stays with the
// call.
void TransferUsage::forget_referral(UsageContext& ctx, CallHandle id) {
  auto found = state_->referrals.find(id);
  if (found == state_->referrals.end() || found->second.referral.pending || !found->second.referral.finished) return;
  if (found->second.dialog) ctx.endpoint().end_dialog(*found->second.dialog);
  state_->referrals.erase(found);
  // Both timers are keyed by the handle and would otherwise outlive the record.
  state_->referral_decisions.disarm(id);
  state_->referral_transfers.disarm(id);
}

}  // namespace tovrek::ua
