// A call's other requests (BYE, CANCEL, PRACK, NOTIFY, REFER, INFO) tied to
// their call, their outcomes, the ends of a call's transactions, and the
// end of its dialog.
#include <algorithm>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_usage.hpp"

namespace tovrek::ua {
namespace {

namespace ee = core::endpoint_event;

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

void CallUsage::track_call_request(CallHandle call, core::TransactionId transaction, CallRequestKind kind) {
  state_->call_requests.insert_or_assign(transaction, std::pair{call, static_cast<uint8_t>(kind)});
  if (auto record = state_->calls.find(call); record != state_->calls.end())
    state_->request_accounts.insert_or_assign(transaction, record->second.account);
}

void Agent::move_call_request(CallHandle call, core::TransactionId old_key, core::TransactionId new_key) {
  auto entry = calls_.state().call_requests.find(old_key);
  if (entry == calls_.state().call_requests.end()) return;
  const auto kind = static_cast<CallRequestKind>(entry->second.second);
  calls_.state().held_request_challenges.erase(old_key);
  calls_.state().call_requests.erase(entry);
  calls_.state().request_accounts.erase(old_key);
  calls_.track_call_request(call, new_key, kind);
  if (auto record = calls_.state().calls.find(call); record != calls_.state().calls.end() && record->second.bye == old_key)
    record->second.bye = new_key;
  if (auto record = calls_.state().calls.find(call); record != calls_.state().calls.end() && record->second.pending_request == old_key) {
    CallRecord& r = record->second;
    r.pending_request = new_key;
    // The REFER went again on the dialog's next CSeq, and the transferee's
    // NOTIFYs name the one it accepted.
    if (kind == CallRequestKind::Refer && r.refer_subscription && r.dialog) {
      std::optional<core::DialogIdentity> identity = endpoint_.dialog_identity(*r.dialog);
      r.refer_subscription = ReferSubscription{identity ? identity->local_seq : std::nullopt};
    }
  }
  if (auto dtmf = calls_.state().info_transactions.extract(old_key)) {
    dtmf.key() = new_key;
    calls_.state().info_transactions.insert(std::move(dtmf));
  }
}

void Agent::bye_settled(CallHandle call, core::TransactionId transaction, Instant now) {
  auto record = calls_.state().calls.find(call);
  if (record == calls_.state().calls.end() || record->second.bye != transaction) return;
  end_call(call, CallEndReason::LocalHangup, now);
}

void Agent::forget_call_request(core::TransactionId transaction) {
  calls_.state().call_requests.erase(transaction);
  calls_.state().request_accounts.erase(transaction);
}

// RFC 3261 section 13.3.1.4: a 2xx whose ACK never came ends the call, with
// a BYE in its dialog.
void Agent::on_answer_unacknowledged(core::InviteServerHandle transaction, Instant now) {
  std::optional<CallHandle> call;
  if (auto filed = calls_.state().server_invite_calls.find(core::TransactionId(transaction));
      filed != calls_.state().server_invite_calls.end())
    if (auto record = calls_.state().calls.find(filed->second); record != calls_.state().calls.end() &&
                                                         record->second.last_invite_2xx == transaction &&
                                                         !record->second.ack_received)
      call = filed->second;
  if (!call) return;
  if (std::optional<core::DialogHandle> dialog = calls_.state().calls.at(*call).dialog) session_timer_bye(*dialog, now);
  end_call(*call, CallEndReason::Unreachable, now);
}

Agent::Passed Agent::on_call_transactions(core::EndpointEvent event, Instant now) {
  UsageContext ctx = context();
  if (const auto* e = event.get<ee::Response>()) {
    auto entry = calls_.state().call_requests.find(core::TransactionId(e->transaction));
    if (entry == calls_.state().call_requests.end()) return event;
    const uint16_t code = e->status.code();
    const auto kind = static_cast<CallRequestKind>(entry->second.second);
    const CallHandle call{entry->second.first};
    if (code == 401 || code == 407)
      calls_.state().held_request_challenges.insert_or_assign(entry->first, HeldRequestChallenge{call, kind, e->status, false});
    else if (kind == CallRequestKind::Refer && code >= 300)
      on_refer_failed(call, e->status);
    else if (kind == CallRequestKind::Info && code >= 200)
      calls_.on_dtmf_info_response(ctx, core::TransactionId(e->transaction), call, e->status, now);
    else if (kind == CallRequestKind::Bye && code >= 200)
      bye_settled(call, core::TransactionId(e->transaction), now);
    // Other outcomes concern transfers, which keep their own.
    return std::nullopt;
  }
  if (const auto* e = event.get<ee::RequestFailed>()) {
    auto entry = calls_.state().call_requests.find(core::TransactionId(e->transaction));
    if (entry == calls_.state().call_requests.end()) return event;
    if (static_cast<CallRequestKind>(entry->second.second) == CallRequestKind::Refer)
      on_refer_failed(entry->second.first, core::StatusCode(e->reason == core::RequestFailure::Timeout ? 408 : 503));
    if (static_cast<CallRequestKind>(entry->second.second) == CallRequestKind::Info)
      calls_.on_dtmf_info_response(ctx, core::TransactionId(e->transaction), CallHandle{entry->second.first},
                                   core::StatusCode(e->reason == core::RequestFailure::Timeout ? 408 : 503), now);
    if (static_cast<CallRequestKind>(entry->second.second) == CallRequestKind::Bye)
      bye_settled(CallHandle{entry->second.first}, core::TransactionId(e->transaction), now);
    forget_call_request(core::TransactionId(e->transaction));
    return std::nullopt;
  }
  std::optional<core::TransactionId> challenged;
  if (const auto* e = event.get<ee::Challenged>()) challenged = e->transaction;
  if (const auto* e = event.get<ee::TokenChallenged>()) challenged = e->transaction;
  if (challenged) {
    if (challenged->kind != core::TransactionKind::NonInviteClient || !calls_.state().call_requests.contains(*challenged))
      return event;
    answer_request_challenge(*challenged, now);
    return std::nullopt;
  }
  if (const auto* e = event.get<ee::TransactionTerminated>()) {
    const core::TransactionId id = e->transaction;
    auto entry = calls_.state().call_requests.find(id);
    bool ours = entry != calls_.state().call_requests.end();
    if (!ours) calls_.state().request_accounts.erase(id);
    // A request that timed out or lost its transport is reported failed just
    // after it ends: its entry stays for that report.
    const bool failure_follows = id.kind == core::TransactionKind::NonInviteClient &&
                                 e->reason != core::TransactionEnd::Completed;
    if (!failure_follows) {
      // A BYE that ended without an answer the pump saw still ends its call.
      if (ours && static_cast<CallRequestKind>(entry->second.second) == CallRequestKind::Bye)
        bye_settled(CallHandle{entry->second.first}, id, now);
      forget_call_request(id);
    }
    if (id.kind == core::TransactionKind::InviteClient) {
      // The INVITE has ended: no later answer of it can come.
      ours = calls_.state().answered_invites.erase(id) > 0 || ours;
      ours = calls_.state().invite_transactions.erase(id) > 0 || ours;
      ours = calls_.state().held_invite_challenges.contains(id) || ours;
    }
    if (id.kind == core::TransactionKind::InviteServer) {
      if (auto filed = calls_.state().server_invite_calls.find(id); filed != calls_.state().server_invite_calls.end())
        if (auto record = calls_.state().calls.find(filed->second); record != calls_.state().calls.end()) {
          CallRecord& r = record->second;
          if (r.invite_transaction && core::TransactionId(*r.invite_transaction) == id) {
            r.invite_transaction.reset();
            ours = true;
          }
        }
      if (e->reason == core::TransactionEnd::TimedOut)
        on_answer_unacknowledged(core::InviteServerHandle{id.index, id.generation}, now);
      calls_.state().server_invite_calls.erase(id);
    }
    return ours ? Passed{} : Passed{std::move(event)};
  }
  if (const auto* e = event.get<ee::DialogTerminated>()) {
    // Dialogs of other usages are theirs to hear of.
    const bool ours = calls_.state().dialogs.contains(e->dialog.slot()) ||
                      std::any_of(calls_.state().deferred_sends.begin(), calls_.state().deferred_sends.end(),
                                  [&](const DeferredSend& d) { return deferred_dialog(d) == e->dialog; });
    if (!ours) return event;
    on_dialog_terminated(e->dialog, e->reason, now);
    return std::nullopt;
  }
  return event;
}

void Agent::answer_request_challenge(core::TransactionId transaction, Instant now) {
  std::optional<AccountId> account;
  if (auto found = calls_.state().request_accounts.find(transaction); found != calls_.state().request_accounts.end())
    account = found->second;
  std::shared_ptr<const core::Credentials> credentials = answer_challenge(account, transaction);
  if (!credentials) return;
  auto resent = endpoint_.answer_challenge(transaction, *credentials, now);
  if (resent) {
    move_call_request(calls_.state().call_requests.at(transaction).first, transaction, *resent);
  } else if (resent.error().kind == core::AnswerError::Kind::Send &&
             resent.error().send.kind == core::SendError::Kind::NeedsStreamTransport) {
    if (auto held = calls_.state().held_request_challenges.find(transaction); held != calls_.state().held_request_challenges.end())
      held->second.retrying = true;
  }
}

void Agent::sweep_held_in_dialog_requests(Instant now) {
  std::vector<std::pair<core::TransactionId, HeldRequestChallenge>> unanswered;
  for (const auto& [key, held] : calls_.state().held_request_challenges)
    if (!held.retrying) unanswered.emplace_back(key, held);
  for (const auto& [key, held] : unanswered) {
    // A REFER given up after its challenge fails with that status.
    if (held.kind == CallRequestKind::Refer) on_refer_failed(held.call, held.status);
    calls_.state().held_request_challenges.erase(key);
    forget_call_request(key);
    if (held.kind == CallRequestKind::Info) {
      UsageContext ctx = context();
      calls_.on_dtmf_info_response(ctx, key, held.call, held.status, now);
    }
    if (held.kind == CallRequestKind::Bye) bye_settled(held.call, key, now);
  }
}

void Agent::on_dialog_terminated(core::DialogHandle dialog, core::DialogEnd reason, Instant now) {
  std::erase_if(calls_.state().deferred_sends, [&](const DeferredSend& d) { return deferred_dialog(d) == dialog; });
  auto bound = calls_.state().dialogs.find(dialog.slot());
  if (bound == calls_.state().dialogs.end()) return;
  const CallHandle call = bound->second;
  auto record = calls_.state().calls.find(call);
  if (record == calls_.state().calls.end()) {
    calls_.state().dialogs.erase(bound);
    return;
  }
  CallRecord& r = record->second;
  // Our BYE left and ended the dialog; the call waits for the BYE's outcome.
  if (reason == core::DialogEnd::LocalBye && r.bye && calls_.state().call_requests.contains(*r.bye)) {
    calls_.state().dialogs.erase(bound);
    r.dialog.reset();
    return;
  }
  if (reason == core::DialogEnd::Refused) {
    const bool answered = r.state == CallState::Confirmed || r.state == CallState::Consulting;
    const bool invite_runs =
        r.invite_client_transaction && calls_.state().invite_transactions.contains(core::TransactionId(*r.invite_client_transaction));
    // One branch gave up; another may still bind to the call.
    if (!answered && invite_runs) {
      calls_.state().dialogs.erase(bound);
      set_call_dialog(call, std::nullopt);
      return;
    }
  }
  end_call(call, call_end_of(reason), now);
}

}  // namespace tovrek::ua
