// Requests the endpoint refused for want of a stream transport, tried again
// once one may be open: the calls' challenge answers that waited (placed
// INVITEs, a call's other requests, its session changes), and the parked
// in-dialog sends in the order they were parked.
#include <algorithm>
#include <vector>

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_reoffers.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/subscription/call_subscriptions.hpp"

namespace tovrek::ua {
namespace {

// A parked item was sent again, met the same refusal, or is let go.
enum class CallRetried : uint8_t { Sent, StillParked, Unparked };

// Takes the keys by value, already copied out of their map, so that the resends may change the map
// while the caller walks them. Sorting makes the order of the sends independent of the map's own.
template <class Key>
std::vector<Key> call_retry_order(std::vector<Key> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Both levels must match: the ACK failed while being built, and the build failed for want of a
// stream transport. Other failures are not worth parking.
bool refused_for_stream(const core::AckError& error) {
  return error.kind == core::AckError::Kind::Build && error.build.kind == core::SendError::Kind::NeedsStreamTransport;
}

}  // namespace

// Goes through three tables of challenged requests, taking from each the entries marked as
// retrying. A request that went out is moved to its new transaction, one still waiting keeps its
// mark for the next pass, and one that was given up loses it. Everything is looked up by key again
// after a resend, since iterators from before it may no longer hold.
void CallUsage::retry_deferred_requests(UsageContext& ctx, Instant now) {
  // Most passes find nothing held: skip the key lists then.
  if (state_->held_invite_challenges.empty() && state_->held_request_challenges.empty() &&
      state_->session_change_challenges.empty())
    return;
  // Credentials live only as long as one resend: resend_challenged takes
  // and drops them there.
  auto resend = [&](std::optional<AccountId> account, core::TransactionId transaction,
                    std::optional<core::TransactionId>& resent) {
    ChallengeResend r = ctx.resend_challenged(account, transaction, now);
    resent = r.transaction;
    // A new transaction means the request went out. Without one, the held flag tells a request
    // that still waits from one that was given up.
    if (r.transaction) return CallRetried::Sent;
    return r.held ? CallRetried::StillParked : CallRetried::Unparked;
  };

  // 2. Placed INVITEs.
  std::vector<core::TransactionId> invites;
  for (const auto& [key, held] : state_->held_invite_challenges)
    if (held.retrying) invites.push_back(key);
  for (core::TransactionId key : call_retry_order(std::move(invites))) {
    std::optional<CallHandle> call;
    std::optional<AccountId> account;
    // The INVITE may have no call any more; it is then resent without an account, and there is no
    // record to move to the new transaction.
    if (auto owner = state_->invite_transactions.find(key); owner != state_->invite_transactions.end()) {
      call = owner->second;
      if (auto r = state_->calls.find(*call); r != state_->calls.end()) account = r->second.account;
    }
    std::optional<core::TransactionId> resent;
    CallRetried outcome = resend(account, key, resent);
    if (outcome == CallRetried::StillParked) continue;
    // The call is checked again because the resend ran in between, and only a new INVITE client
    // transaction can take the place of the old one.
    if (outcome == CallRetried::Sent && resent->kind == core::TransactionKind::InviteClient && call &&
        state_->calls.contains(*call)) {
      move_call_invite(ctx, *call, key, *resent);
      continue;
    }
    // Reached when the request was given up, or went out with no call to move it to. Clearing the
    // mark keeps later passes from picking the entry up again, while the entry itself stays.
    if (auto held = state_->held_invite_challenges.find(key); held != state_->held_invite_challenges.end())
      held->second.retrying = false;
  }

  // 3. A call's other requests.
  std::vector<core::TransactionId> requests;
  for (const auto& [key, held] : state_->held_request_challenges)
    if (held.retrying) requests.push_back(key);
  for (core::TransactionId key : call_retry_order(std::move(requests))) {
    std::optional<AccountId> account;
    if (auto found = state_->request_accounts.find(key); found != state_->request_accounts.end())
      account = found->second;
    std::optional<core::TransactionId> resent;
    CallRetried outcome = resend(account, key, resent);
    if (outcome == CallRetried::StillParked) continue;
    if (outcome == CallRetried::Sent)
      if (auto entry = state_->call_requests.find(key); entry != state_->call_requests.end()) {
        // The old and the new transaction are both passed, so that what is filed under the first
        // can follow the request.
        move_call_request(ctx, entry->second.first, key, *resent);
        continue;
      }
    if (auto held = state_->held_request_challenges.find(key); held != state_->held_request_challenges.end())
      held->second.retrying = false;
  }

  // 4. A call's re-INVITEs and UPDATEs.
  std::vector<core::TransactionId> changes;
  for (const auto& [key, held] : state_->session_change_challenges)
    if (held.retrying) changes.push_back(key);
  for (core::TransactionId key : call_retry_order(std::move(changes))) {
    // An earlier turn of this loop may have removed the entry, so a missing one is skipped. The
    // call is copied out below because the entry may not outlive the resend.
    auto held = state_->session_change_challenges.find(key);
    if (held == state_->session_change_challenges.end()) continue;
    const CallHandle call = held->second.call;
    std::optional<AccountId> account;
    if (auto r = state_->calls.find(call); r != state_->calls.end()) account = r->second.account;
    std::optional<core::TransactionId> resent;
    CallRetried outcome = resend(account, key, resent);
    if (outcome == CallRetried::StillParked) continue;
    if (outcome == CallRetried::Sent) {
      reoffers().attach_session_change_request(call, key, *resent);
      continue;
    }
    if (auto again = state_->session_change_challenges.find(key); again != state_->session_change_challenges.end())
      again->second.retrying = false;
  }
}

void CallUsage::resend_parked_sends(UsageContext& ctx, Instant now) {
  // 8. The parked in-dialog sends, oldest first; what is refused again
  // lands on the fresh list for the next pass.
  if (state_->deferred_sends.empty()) return;
  // The exchange leaves an empty list behind. defer_send erases from and appends to that list,
  // which would upset this loop if it walked the same vector. With A, B and C parked and B refused
  // again, A and C are done with and the new list holds B alone.
  std::vector<DeferredSend> parked = std::exchange(state_->deferred_sends, {});
  for (DeferredSend& entry : parked) {
    if (auto* ack = std::get_if<deferred::DialogAck>(&entry)) {
      auto sent = ctx.endpoint().acknowledge(ack->dialog, ack->body, now);
      // Only the missing stream parks the ACK again; after any other failure the entry is dropped
      // with the old list.
      if (!sent && refused_for_stream(sent.error())) defer_send(*state_, std::move(entry));
    } else if (auto* invite_ack = std::get_if<deferred::InviteAck>(&entry)) {
      auto sent = ctx.endpoint().acknowledge_invite(invite_ack->invite, invite_ack->body, now);
      if (!sent && refused_for_stream(sent.error())) defer_send(*state_, std::move(entry));
    } else if (auto* prack = std::get_if<deferred::Prack>(&entry)) {
      auto sent = ctx.endpoint().send_prack(prack->provisional, prack->body, now);
      if (sent) {
        // The owner is looked up at the time of the send, not when the PRACK was parked. If the
        // dialog is filed under no call by now, the PRACK has gone out but is not tracked.
        if (auto owner = state_->dialogs.find(prack->provisional.dialog.slot()); owner != state_->dialogs.end())
          track_call_request(owner->second, *sent, CallRequestKind::Prack);
      } else if (refused_for_stream(sent.error())) {
        defer_send(*state_, std::move(entry));
      }
    } else if (auto* notify = std::get_if<deferred::CallNotify>(&entry)) {
      // No result to check here: send_call_notify parks a new entry itself if the stream is still
      // missing, which is why it can be given the event and the request by move.
      send_call_notify(ctx, notify->call, notify->dialog, std::move(notify->event), std::move(notify->request), now);
    } else if (const auto* bye = std::get_if<deferred::DialogBye>(&entry)) {
      session_timer_bye(ctx, bye->dialog, now);
    } else if (const auto* call_bye = std::get_if<deferred::CallBye>(&entry)) {
      // Starts from the call's present state, so a call that ended or began ending since it was
      // parked gets no second BYE. One that is refused again is parked there.
      end_call_with(ctx, call_bye->call, now);
    } else if (const auto* reoffer = std::get_if<deferred::CallReoffer>(&entry)) {
      reoffers().retry_session_change(ctx, reoffer->call, now);
    } else if (const auto* resubscription = std::get_if<deferred::Resubscription>(&entry)) {
      ctx.call_subscriptions().resubscribe(ctx, resubscription->subscription, now);
    }
  }
}

}  // namespace tovrek::ua
