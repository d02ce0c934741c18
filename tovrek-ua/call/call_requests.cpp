// A call's other requests (BYE, CANCEL, PRACK, NOTIFY, REFER, INFO) tied to
// their call, their outcomes, the ends of a call's transactions, and the
// end of its dialog.
#include <algorithm>

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_dtmf.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/transfer/transfer_usage.hpp"

namespace tovrek::ua {
namespace {

namespace ee = core::endpoint_event;

// A dialog end without a case of its own counts as Unreachable, so a value added to DialogEnd
// lands there unless it gets a case here.
CallEndReason call_end_of(core::DialogEnd end) {
  switch (end) {
    case core::DialogEnd::LocalBye: return CallEndReason::LocalHangup;
    case core::DialogEnd::RemoteBye: return CallEndReason::RemoteHangup;
    case core::DialogEnd::Refused: return CallEndReason::Refused;
    case core::DialogEnd::Abandoned: return CallEndReason::Abandoned;
    default: return CallEndReason::Unreachable;
  }
}

}  // namespace

// Files the request under its transaction, replacing an earlier entry. The account goes into a
// table of its own, keyed by transaction, so that a challenge can still be answered after the
// call's record has gone. With no record at this point no account is filed, and
// note_request_account can supply it later.
void CallUsage::track_call_request(CallHandle call, core::TransactionId transaction, CallRequestKind kind) {
  state_->call_requests.insert_or_assign(transaction, std::pair{call, static_cast<uint8_t>(kind)});
  if (auto record = state_->calls.find(call); record != state_->calls.end())
    state_->request_accounts.insert_or_assign(transaction, record->second.account);
}

// Fills the gap track_call_request leaves when the owner had no call record. A transaction that
// already has an account keeps it. Only request_accounts changes inside the loop, so the walk over
// call_requests stays valid.
void CallUsage::note_request_account(CallHandle owner, CallRequestKind kind, AccountId account) {
  for (const auto& [transaction, filed] : state_->call_requests)
    if (filed.first == owner && filed.second == static_cast<uint8_t>(kind) &&
        !state_->request_accounts.contains(transaction))
      state_->request_accounts.insert_or_assign(transaction, account);
}

// Carries a request over to the transaction it was resent on after a challenge. Whatever refers to
// the old key has to follow here, or the outcome of the resent request would find nothing to act
// on.
void CallUsage::move_call_request(UsageContext& ctx, CallHandle call, core::TransactionId old_key,
                                  core::TransactionId new_key) {
  auto entry = state_->call_requests.find(old_key);
  if (entry == state_->call_requests.end()) return;
  // Copied out first, because the erase below invalidates the iterator.
  const auto kind = static_cast<CallRequestKind>(entry->second.second);
  state_->held_request_challenges.erase(old_key);
  state_->call_requests.erase(entry);
  state_->request_accounts.erase(old_key);
  track_call_request(call, new_key, kind);
  // bye_settled compares against this id, so a resent BYE left under its old key would never end
  // the call.
  if (auto record = state_->calls.find(call); record != state_->calls.end() && record->second.ending.bye == old_key)
    record->second.ending.bye = new_key;
  ctx.refer_progress().refer_moved(ctx, call, old_key, new_key, kind);
  // Extracting the node changes its key in place and keeps the filed value as it is.
  if (auto dtmf = state_->info_transactions.extract(old_key)) {
    dtmf.key() = new_key;
    state_->info_transactions.insert(std::move(dtmf));
  }
}

// Ends the call only for the BYE its record names. Any other BYE, or a call already gone, changes
// nothing, so the response, failure, termination and sweep paths can all report here without
// checking first.
void CallUsage::bye_settled(UsageContext& ctx, CallHandle call, core::TransactionId transaction, Instant now) {
  auto record = state_->calls.find(call);
  if (record == state_->calls.end() || record->second.ending.bye != transaction) return;
  end_call(ctx, call, CallEndReason::LocalHangup, now);
}

void CallUsage::forget_call_request(core::TransactionId transaction) {
  state_->call_requests.erase(transaction);
  state_->request_accounts.erase(transaction);
}

// RFC 3261 section 13.3.1.4: a 2xx whose ACK never came ends the call, with
// a BYE in its dialog.
void CallUsage::on_answer_unacknowledged(UsageContext& ctx, core::InviteServerHandle transaction, Instant now) {
  // The call qualifies only if this transaction carried its latest 2xx and no ACK has arrived. A
  // timeout of an older INVITE in the same call leaves it running.
  std::optional<CallHandle> call;
  if (auto filed = state_->server_invite_calls.find(core::TransactionId(transaction));
      filed != state_->server_invite_calls.end())
    if (auto record = state_->calls.find(filed->second); record != state_->calls.end() &&
                                                         record->second.signalling.last_invite_2xx == transaction &&
                                                         !record->second.signalling.ack_received)
      call = filed->second;
  if (!call) return;
  if (std::optional<core::DialogHandle> dialog = state_->calls.at(*call).signalling.dialog)
    session_timer_bye(ctx, *dialog, now);
  end_call(ctx, *call, CallEndReason::Unreachable, now);
}

// Takes the events that belong to a call's transactions and dialogs. An empty result means the
// event was consumed, while a returned event goes on to whoever else may own it. A non-INVITE
// request may pass through several branches: a response, perhaps a challenge, its termination and,
// if it failed, a failure report after that.
Passed CallUsage::on_call_transactions(UsageContext& ctx, core::EndpointEvent event, Instant now) {
  if (const auto* e = event.get<ee::Response>()) {
    auto entry = state_->call_requests.find(core::TransactionId(e->transaction));
    if (entry == state_->call_requests.end()) return event;
    const uint16_t code = e->status.code();
    const auto kind = static_cast<CallRequestKind>(entry->second.second);
    const CallHandle call{entry->second.first};
    // A challenge is not yet an outcome. It is held so that the request can be resent, and becomes
    // final only in sweep_held_in_dialog_requests. A 407 to a BYE therefore leaves the call
    // waiting, while a 200 or a 481 ends it at once.
    if (code == 401 || code == 407)
      state_->held_request_challenges.insert_or_assign(entry->first,
                                                       HeldRequestChallenge{call, kind, e->status, false});
    else if (kind == CallRequestKind::Refer && code >= 300)
      ctx.refer_progress().on_refer_failed(ctx, call, e->status);
    else if (kind == CallRequestKind::Info && code >= 200)
      dtmf().on_dtmf_info_response(ctx, core::TransactionId(e->transaction), call, e->status, now);
    else if (kind == CallRequestKind::Bye && code >= 200)
      bye_settled(ctx, call, core::TransactionId(e->transaction), now);
    // Other outcomes concern transfers, which keep their own.
    return std::nullopt;
  }
  if (const auto* e = event.get<ee::RequestFailed>()) {
    auto entry = state_->call_requests.find(core::TransactionId(e->transaction));
    if (entry == state_->call_requests.end()) return event;
    // A failure without a response is turned into a status, 408 for a timeout and 503 for the
    // rest, so the REFER and INFO handlers need only one kind of outcome.
    if (static_cast<CallRequestKind>(entry->second.second) == CallRequestKind::Refer)
      ctx.refer_progress().on_refer_failed(
          ctx, entry->second.first, core::StatusCode(e->reason == core::RequestFailure::Timeout ? 408 : 503));
    if (static_cast<CallRequestKind>(entry->second.second) == CallRequestKind::Info)
      dtmf().on_dtmf_info_response(ctx, core::TransactionId(e->transaction), CallHandle{entry->second.first},
                                   core::StatusCode(e->reason == core::RequestFailure::Timeout ? 408 : 503), now);
    if (static_cast<CallRequestKind>(entry->second.second) == CallRequestKind::Bye)
      bye_settled(ctx, CallHandle{entry->second.first}, core::TransactionId(e->transaction), now);
    // The termination seen earlier left this entry in place for the failure report, so it has to
    // be removed here.
    forget_call_request(core::TransactionId(e->transaction));
    return std::nullopt;
  }
  std::optional<core::TransactionId> challenged;
  if (const auto* e = event.get<ee::Challenged>()) challenged = e->transaction;
  if (const auto* e = event.get<ee::TokenChallenged>()) challenged = e->transaction;
  if (challenged) {
    // INVITE challenges and requests not filed for a call pass on untouched.
    if (challenged->kind != core::TransactionKind::NonInviteClient || !state_->call_requests.contains(*challenged))
      return event;
    // The event counts as consumed even if no answer could be sent, since the held challenge then
    // settles the request in the sweep.
    answer_request_challenge(ctx, *challenged, now);
    return std::nullopt;
  }
  if (const auto* e = event.get<ee::TransactionTerminated>()) {
    const core::TransactionId id = e->transaction;
    auto entry = state_->call_requests.find(id);
    bool ours = entry != state_->call_requests.end();
    // An account can be filed for a transaction that has no call_requests entry. If that
    // transaction failed, the cleanup below is skipped and the RequestFailed branch returns early,
    // so nothing else here would remove the account.
    if (!ours) state_->request_accounts.erase(id);
    // A request that timed out or lost its transport is reported failed just
    // after it ends: its entry stays for that report.
    const bool failure_follows = id.kind == core::TransactionKind::NonInviteClient &&
                                 e->reason != core::TransactionEnd::Completed;
    // For a BYE that timed out this block is skipped, and the RequestFailed that follows ends the
    // call and removes the entry.
    if (!failure_follows) {
      // A BYE that ended without an answer the pump saw still ends its call.
      if (ours && static_cast<CallRequestKind>(entry->second.second) == CallRequestKind::Bye)
        bye_settled(ctx, CallHandle{entry->second.first}, id, now);
      // Has to come after the BYE check, which still reads the entry.
      forget_call_request(id);
    }
    if (id.kind == core::TransactionKind::InviteClient) {
      // The INVITE has ended: no later answer of it can come.
      ours = state_->answered_invites.erase(id) > 0 || ours;
      // The erase stands to the left of || so that it runs even when ours is already true. The
      // other way round, short-circuiting would leave the entry behind.
      ours = state_->invite_transactions.erase(id) > 0 || ours;
      // Only tested, not erased: a held challenge outlives its transaction until the pump turn
      // ends.
      ours = state_->held_invite_challenges.contains(id) || ours;
    }
    if (id.kind == core::TransactionKind::InviteServer) {
      if (auto filed = state_->server_invite_calls.find(id); filed != state_->server_invite_calls.end())
        if (auto record = state_->calls.find(filed->second); record != state_->calls.end()) {
          CallRecord& r = record->second;
          // The record may already name a newer INVITE, which must not be cleared by the end of an
          // older one.
          if (r.signalling.invite_transaction && core::TransactionId(*r.signalling.invite_transaction) == id) {
            r.signalling.invite_transaction.reset();
            ours = true;
          }
        }
      if (e->reason == core::TransactionEnd::TimedOut)
        on_answer_unacknowledged(ctx, core::InviteServerHandle{id.index, id.generation}, now);
      // Erased last, because both the lookup above and on_answer_unacknowledged find the call
      // through this entry.
      state_->server_invite_calls.erase(id);
    }
    return ours ? Passed{} : Passed{std::move(event)};
  }
  if (const auto* e = event.get<ee::DialogTerminated>()) {
    // Dialogs of other usages are theirs to hear of.
    const bool ours = state_->dialogs.contains(e->dialog.slot()) ||
                      std::any_of(state_->deferred_sends.begin(), state_->deferred_sends.end(),
                                  [&](const DeferredSend& d) { return deferred_dialog(d) == e->dialog; });
    // A dialog whose binding is gone can still have sends waiting for a transport. Its end must be
    // taken here as well, so that on_dialog_terminated drops them.
    if (!ours) return event;
    on_dialog_terminated(ctx, e->dialog, e->reason, now);
    return std::nullopt;
  }
  return event;
}

void CallUsage::answer_request_challenge(UsageContext& ctx, core::TransactionId transaction, Instant now) {
  std::optional<AccountId> account;
  if (auto found = state_->request_accounts.find(transaction); found != state_->request_accounts.end())
    account = found->second;
  std::shared_ptr<const core::Credentials> credentials = ctx.answer_challenge(account, transaction);
  // Without credentials the challenge stays held with retrying unset, and the sweep makes its 401
  // or 407 the request's final outcome.
  if (!credentials) return;
  auto resent = ctx.endpoint().answer_challenge(transaction, *credentials, now);
  if (resent) {
    move_call_request(ctx, state_->call_requests.at(transaction).first, transaction, *resent);
  } else if (resent.error().kind == core::AnswerError::Kind::Send &&
             resent.error().send.kind == core::SendError::Kind::NeedsStreamTransport) {
    // Marks the challenge so the sweep leaves it alone while the answer waits for a stream
    // transport. After any other error it stays unmarked and the sweep gives the request up.
    if (auto held = state_->held_request_challenges.find(transaction); held != state_->held_request_challenges.end())
      held->second.retrying = true;
  }
}

void CallUsage::sweep_held_in_dialog_requests(UsageContext& ctx, Instant now) {
  // Copied out before anything is handled, because the loop below erases from the table it would
  // otherwise be walking.
  std::vector<std::pair<core::TransactionId, HeldRequestChallenge>> unanswered;
  for (const auto& [key, held] : state_->held_request_challenges)
    if (!held.retrying) unanswered.emplace_back(key, held);
  for (const auto& [key, held] : unanswered) {
    // A REFER given up after its challenge fails with that status.
    if (held.kind == CallRequestKind::Refer) ctx.refer_progress().on_refer_failed(ctx, held.call, held.status);
    state_->held_request_challenges.erase(key);
    // The request is forgotten before its INFO or BYE outcome is reported. bye_settled still
    // works, as it relies on the call's record and not on this entry.
    forget_call_request(key);
    if (held.kind == CallRequestKind::Info) dtmf().on_dtmf_info_response(ctx, key, held.call, held.status, now);
    if (held.kind == CallRequestKind::Bye) bye_settled(ctx, held.call, key, now);
  }
}

void CallUsage::on_dialog_terminated(UsageContext& ctx, core::DialogHandle dialog, core::DialogEnd reason,
                                     Instant now) {
  // Done before any lookup, so sends queued in the ended dialog go even when no call is bound to
  // it.
  std::erase_if(state_->deferred_sends, [&](const DeferredSend& d) { return deferred_dialog(d) == dialog; });
  auto bound = state_->dialogs.find(dialog.slot());
  if (bound == state_->dialogs.end()) return;
  const CallHandle call = bound->second;
  auto record = state_->calls.find(call);
  if (record == state_->calls.end()) {
    state_->dialogs.erase(bound);
    return;
  }
  CallRecord& r = record->second;
  // Our BYE left and ended the dialog; the call waits for the BYE's outcome.
  if (reason == core::DialogEnd::LocalBye && r.ending.bye && state_->call_requests.contains(*r.ending.bye)) {
    // The wait is only allowed while the BYE is still filed in call_requests. Without that entry
    // no outcome could arrive to end the call, so such a call falls through to end_call.
    state_->dialogs.erase(bound);
    r.signalling.dialog.reset();
    return;
  }
  if (reason == core::DialogEnd::Refused) {
    // Once answered, the call has settled on its dialog, so a refusal ends it. Before that, a
    // forked INVITE can have several early dialogs: if one is refused while the INVITE still runs,
    // the call only loses its binding.
    const bool answered = r.state == CallState::Confirmed || r.state == CallState::Consulting;
    const bool invite_runs =
        r.signalling.invite_client_transaction &&
        state_->invite_transactions.contains(core::TransactionId(*r.signalling.invite_client_transaction));
    // One branch gave up; another may still bind to the call.
    if (!answered && invite_runs) {
      state_->dialogs.erase(bound);
      set_call_dialog(ctx, call, std::nullopt);
      return;
    }
  }
  end_call(ctx, call, call_end_of(reason), now);
}

}  // namespace tovrek::ua
