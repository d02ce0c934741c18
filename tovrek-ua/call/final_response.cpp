// The final answers of a placed INVITE: a 2xx (also from a second branch,
// also after this end's CANCEL), a failure, a challenge, a redirect, and
// the outcomes of this end's CANCEL.
#include <algorithm>

#include "tovrek-core/header/text.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_redirects.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/call/descriptions.hpp"
#include "tovrek-ua/timers/session_refresh.hpp"
#include "tovrek-ua/transfer/transfer_usage.hpp"

namespace tovrek::ua {
namespace {

namespace ee = core::endpoint_event;

// Turns the endpoint's events for a placed INVITE into changes to the call records, handing back
// the events it does not take. A first 2xx runs through on_fork to on_invite_2xx, which settles
// the description, session timer and ACK before it ends any call. A 401 or 407 is first held by
// on_invite_failed, then answered by answer_invite_challenge when the challenge event comes, or
// ended by sweep_held_invites. invite_transactions names the call that owns an INVITE, and
// answered_invites the dialog that answered it, which is how a later branch is told apart.
core::SharedBytes empty_ack_body() { return std::make_shared<const Bytes>(); }

// The outer kind is checked before error.build is read. An ACK refused for this reason is parked
// with keep_for_stream instead of being given up.
bool final_ack_wants_stream(const core::AckError& error) {
  return error.kind == core::AckError::Kind::Build && error.build.kind == core::SendError::Kind::NeedsStreamTransport;
}

// The session interval and refresher a 2xx asks for, on a call this end
// placed.
std::optional<std::pair<Duration, Refresher>> answered_interval(const core::RawMessage& response) {
  auto value = response.header(core::KnownName::SessionExpires);
  // No value makes on_invite_2xx fall back to the interval this end asked for.
  if (!value) return std::nullopt;
  core::ParamsSplit split = core::split_params(*value);
  auto seconds = core::parse_delta_seconds(split.main);
  // A value that is not a number, or is too large, counts as an absent header.
  if (!seconds || !seconds->fits) return std::nullopt;
  // This end refreshes unless the parameter says "uas": "1800;refresher=UAS" gives 1800 s and
  // OtherEnd, while plain "1800" gives 1800 s and ThisEnd.
  Refresher refresher = Refresher::ThisEnd;
  if (auto named = core::Params::find(split.params, "refresher")) {
    // The length test comes first so the three indexes are in range; OR with 0x20 folds ASCII
    // capitals, 'U' (0x55) to 'u' (0x75).
    std::string_view who = named->view();
    // "uas" is the far end of a call this end placed.
    if (who.size() == 3 && (who[0] | 0x20) == 'u' && (who[1] | 0x20) == 'a' && (who[2] | 0x20) == 's')
      refresher = Refresher::OtherEnd;
  }
  return std::pair{Duration::from_secs(seconds->value), refresher};
}

}  // namespace

Passed CallUsage::on_invite_final(UsageContext& ctx, core::EndpointEvent event, Instant now) {
  if (const auto* e = event.get<ee::Established>()) {
    const core::TransactionId key(e->invite);
    auto answered = state_->answered_invites.find(key);
    // A repeated 2xx of the dialog already filed does not enter here; it goes on to on_fork, and
    // on_invite_2xx drops it once acknowledged.
    if (answered != state_->answered_invites.end() && answered->second.dialog != e->dialog) {
      // A second branch's answer, or one after the call ended.
      const bool waiting = std::any_of(state_->deferred_sends.begin(), state_->deferred_sends.end(),
                                       [&](const DeferredSend& d) {
                                         // A parked ACK for this dialog means an earlier copy of
                                         // the 2xx was handled; going on would queue a second ACK
                                         // and end the dialog twice.
                                         const auto* ack = std::get_if<deferred::DialogAck>(&d);
                                         return ack && ack->dialog == e->dialog;
                                       });
      // Without an offer of ours the ACK would owe an answer: nothing is sent.
      if (!waiting && answered->second.had_offer) {
        auto acked = ctx.endpoint().acknowledge(e->dialog, empty_ack_body(), now);
        if (!acked && final_ack_wants_stream(acked.error())) keep_for_stream(deferred::DialogAck{e->dialog, empty_ack_body()});
        // Comes after the ACK, since a 2xx must be acknowledged before its dialog is closed, and
        // runs whether the ACK went out or was parked.
        session_timer_bye(ctx, e->dialog, Reason::sip(200, "Call completed elsewhere"), now);
      }
      return std::nullopt;
    }
    if (std::optional<CallHandle> call = on_fork(ctx, e->invite, e->dialog)) on_invite_2xx(ctx, *call, e->dialog, e->response, now);
    return std::nullopt;
  }
  if (const auto* e = event.get<ee::Failed>()) {
    on_invite_failed(ctx, *e, now);
    return std::nullopt;
  }
  if (const auto* e = event.get<ee::CancelSent>()) {
    // The call is only marked here. Its end comes with a later event: Cancelled, Failed, or
    // CancelLostRace when a 2xx crossed the CANCEL.
    auto owner = state_->invite_transactions.find(core::TransactionId(e->invite));
    if (owner != state_->invite_transactions.end()) {
      track_call_request(owner->second, e->cancel, CallRequestKind::Cancel);
      if (auto record = state_->calls.find(owner->second); record != state_->calls.end())
        record->second.state = CallState::Terminating;
    }
    return std::nullopt;
  }
  if (const auto* e = event.get<ee::Cancelled>()) {
    end_invite_calls(ctx, e->invite, CallEndReason::Cancelled, std::nullopt, std::nullopt, now);
    return std::nullopt;
  }
  if (const auto* e = event.get<ee::CancelLostRace>()) {
    // The INVITE was answered although a CANCEL went out, so the dialog exists: it is acknowledged
    // and then ended like an answered call.
    std::optional<CallHandle> call = on_fork(ctx, e->invite, e->dialog);
    if (!call) return std::nullopt;
    const bool waiting = std::any_of(state_->deferred_sends.begin(), state_->deferred_sends.end(),
                                     [&](const DeferredSend& d) {
                                       const auto* ack = std::get_if<deferred::DialogAck>(&d);
                                       return ack && ack->dialog == e->dialog;
                                     });
    if (waiting) return std::nullopt;
    CallRecord& record = state_->calls.at(*call);
    // try_emplace keeps an entry already there, so the first dialog to answer stays the one on
    // file.
    state_->answered_invites.try_emplace(core::TransactionId(e->invite),
                                         AnsweredInvite{e->dialog, record.offer_answer.local_sdp.has_value()});
    auto acked = ctx.endpoint().acknowledge(e->dialog, empty_ack_body(), now);
    if (!acked && final_ack_wants_stream(acked.error())) keep_for_stream(deferred::DialogAck{e->dialog, empty_ack_body()});
    record.signalling.acknowledged = true;
    // Replaces the Terminating that CancelSent left, so end_call_with meets an answered call.
    record.state = CallState::Confirmed;
    end_call_with(ctx, *call, now);
    return std::nullopt;
  }
  std::optional<core::TransactionId> challenged;
  if (const auto* e = event.get<ee::Challenged>()) challenged = e->transaction;
  if (const auto* e = event.get<ee::TokenChallenged>()) challenged = e->transaction;
  // Challenges to other kinds of transaction, or to INVITEs with no owner here, go back to the
  // caller. The second test also guarantees the at() lookup in answer_invite_challenge.
  if (!challenged || challenged->kind != core::TransactionKind::InviteClient) return event;
  if (!state_->invite_transactions.contains(*challenged)) return event;
  answer_invite_challenge(ctx, *challenged, now);
  return std::nullopt;
}

// Tries the ways to go on in turn: a 422 retry, holding a challenge, a redirect. Each returns when
// it takes the failure; otherwise the INVITE's calls end. With no owning call, all three are
// skipped.
void CallUsage::on_invite_failed(UsageContext& ctx, const ee::Failed& e, Instant now) {
  const core::TransactionId key(e.invite);
  std::optional<CallHandle> call;
  if (auto owner = state_->invite_transactions.find(key); owner != state_->invite_transactions.end())
    call = owner->second;
  // A call being hung up is not sent anywhere again.
  const bool hung_up = call && state_->calls.contains(*call) && state_->calls.at(*call).signalling.cancel_requested;
  // 0 stands for a failure without a response and matches none of the codes below.
  const uint16_t code = e.status ? e.status->code() : 0;
  if (call && !hung_up && code == 422 && e.response &&
      session_refresh().retry_after_422(ctx, *call, *e.response, now))
    return;
  const CallEndReason reason =
      e.reason == core::RequestFailure::Refused ? CallEndReason::Refused : CallEndReason::Unreachable;
  if (call && !hung_up && (code == 401 || code == 407)) {
    // Filed with retrying false, so the sweep ends the call unless answering the challenge removes
    // the entry or marks it.
    state_->held_invite_challenges.insert_or_assign(key, HeldInviteChallenge{e.response, e.status, reason, false});
    return;
  }
  // These never reach follow_redirect: 603 and 380 end the calls at once, while 302, and also 486,
  // are offered to it first.
  const bool final_refusal = code >= 600 || code == 380;
  if (call && !hung_up && !final_refusal && redirects().follow_redirect(ctx, *call, e.response, now)) return;
  end_invite_calls(ctx, e.invite, reason, e.status, e.response, now);
}

// The INVITE must be in invite_transactions. Success moves the call to the new transaction; any
// failure but the need for a stream transport leaves the hold as it was, for the sweep to end.
void CallUsage::answer_invite_challenge(UsageContext& ctx, core::TransactionId invite, Instant now) {
  const CallHandle call = state_->invite_transactions.at(invite);
  auto record = state_->calls.find(call);
  if (record == state_->calls.end()) return;
  std::shared_ptr<const core::Credentials> credentials = ctx.answer_challenge(record->second.account, invite);
  if (!credentials) return;  // the held challenge ends the call when the turn ends
  auto resent = ctx.endpoint().answer_challenge(invite, *credentials, now);
  if (resent) {
    move_call_invite(ctx, call, invite, *resent);
    return;
  }
  if (resent.error().kind == core::AnswerError::Kind::Send &&
      resent.error().send.kind == core::SendError::Kind::NeedsStreamTransport) {
    if (auto held = state_->held_invite_challenges.find(invite); held != state_->held_invite_challenges.end())
      held->second.retrying = true;
  }
}

// Files the call under the resent INVITE's transaction and drops the old key with its hold, so
// late events of the old transaction find no owner. The call's record must exist. The stored CSeq
// stops at UINT32_MAX rather than wrapping to 0.
void CallUsage::move_call_invite(UsageContext&, CallHandle call, core::TransactionId invite,
                                 core::TransactionId resent) {
  state_->invite_transactions.erase(invite);
  state_->held_invite_challenges.erase(invite);
  state_->invite_transactions.insert_or_assign(resent, call);
  set_call_invite(call, core::InviteClientHandle{resent.index, resent.generation});
  CallRecord& r = state_->calls.at(call);
  r.state = CallState::Calling;
  // The endpoint sent it with the next CSeq; later INVITEs follow on.
  if (r.signalling.cseq != UINT32_MAX) ++r.signalling.cseq;
}

void CallUsage::sweep_held_invites(UsageContext& ctx, Instant now) {
  // Copied out first, because erasing from the map while walking it would invalidate the loop's
  // iterator.
  std::vector<std::pair<core::TransactionId, HeldInviteChallenge>> unanswered;
  for (const auto& [key, held] : state_->held_invite_challenges)
    if (!held.retrying) unanswered.emplace_back(key, held);
  for (const auto& [key, held] : unanswered) {
    state_->held_invite_challenges.erase(key);
    end_invite_calls(ctx, core::InviteClientHandle{key.index, key.generation}, held.reason, held.status, held.response, now);
  }
}

void CallUsage::on_invite_2xx(UsageContext& ctx, CallHandle call, core::DialogHandle dialog,
                              const core::RawMessage& response, Instant now) {
  const bool ack_waiting =
      std::any_of(state_->deferred_sends.begin(), state_->deferred_sends.end(), [&](const DeferredSend& d) {
        const auto* ack = std::get_if<deferred::DialogAck>(&d);
        return ack && ack->dialog == dialog;
      });
  auto found = state_->calls.find(call);
  // Keeps a repeated 2xx from being processed again once its ACK was sent or parked.
  if (ack_waiting || found == state_->calls.end() || found->second.signalling.acknowledged) return;
  CallRecord& record = found->second;
  if (!record.signalling.invite_client_transaction) return;
  const core::InviteClientHandle group = *record.signalling.invite_client_transaction;
  const core::TransactionId key(group);
  const bool had_offer = record.offer_answer.local_sdp.has_value();

  bool end_this = false, end_others = false;
  std::optional<CallHandle> winner;
  if (auto owner = state_->invite_transactions.find(key); owner != state_->invite_transactions.end())
    winner = owner->second;
  // A hang-up of the call that owns the INVITE also covers its branches: if A was cancelled and
  // its branch B answers, B is ended too.
  const bool owner_cancelled = winner && *winner != call && state_->calls.contains(*winner) &&
                               state_->calls.at(*winner).signalling.cancel_requested;
  if (record.signalling.cancel_requested || owner_cancelled) {
    state_->answered_invites.try_emplace(key, AnsweredInvite{dialog, had_offer});
    // Only noted here: the 2xx still needs its ACK, so the call ends at the bottom. With
    // keep_all_forks neither flag is set and no dialog is filed, so other branches can be answered
    // too.
    end_this = true;
  } else if (!record.addressing.keep_all_forks) {
    confirm_dialog_set(ctx, call, group, dialog, had_offer);
    end_others = true;
  }

  const bool read = take_response_description(ctx, call, response, now);

  // The session timer the answer settles; a 422's Min-SE no longer holds.
  CallRecord& r = state_->calls.at(call);
  std::optional<std::pair<Duration, Refresher>> asked = answered_interval(response);
  // The answer's own Session-Expires wins; without one the requested interval holds with this end
  // refreshing, and with neither no timer is set.
  if (!asked && r.refresh.requested_interval) asked = std::pair{*r.refresh.requested_interval, Refresher::ThisEnd};
  if (asked) {
    const SessionTimer timer{asked->first, kMinSessionInterval, asked->second, false};
    session_refresh().set_session_timer(call, timer, SessionTimer::refresh_in(timer, now));
  }

  // Without a local description the 2xx carries the offer and the ACK must carry the answer.
  // acknowledged then stays false until send_session_answer sends it.
  if (r.offer_answer.local_sdp) {
    auto acked = ctx.endpoint().acknowledge(dialog, empty_ack_body(), now);
    if (acked) {
      r.signalling.acknowledged = true;
    } else if (final_ack_wants_stream(acked.error())) {
      keep_for_stream(deferred::DialogAck{dialog, empty_ack_body()});
      // A parked ACK counts as sent, so the event below does not ask the host for an answer.
      r.signalling.acknowledged = true;
    }
  }
  r.state = r.links.consultation ? CallState::Consulting : CallState::Confirmed;
  // The third value is true when the host still owes an answer. The description is passed only if
  // this response's was read.
  ctx.push_event(event::CallConfirmed{call, response, !r.signalling.acknowledged,
                                      read ? shared_description(r.offer_answer.remote_sdp) : nullptr});
  ctx.refer_progress().finish_referral(ctx, call, core::StatusCode(200), now);

  if (end_others) {
    for (CallHandle id : invite_calls_of(group))
      if (id != call) end_call(ctx, id, CallEndReason::ForkLost, now);
  }
  if (end_this) end_call_with(ctx, call, now);
}

void CallUsage::confirm_dialog_set(UsageContext& ctx, CallHandle call, core::InviteClientHandle group,
                                   core::DialogHandle dialog, bool had_offer) {
  const core::TransactionId key(group);
  // Overwrites any earlier entry, unlike the cancelled path; a 2xx from another dialog is then
  // closed as a second branch.
  state_->answered_invites.insert_or_assign(key, AnsweredInvite{dialog, had_offer});
  auto found = state_->calls.find(call);
  if (found == state_->calls.end() || !found->second.links.parent_call) return;
  // The answered branch takes over from the call it was copied from.
  const CallHandle parent = *found->second.links.parent_call;
  // Later events of this INVITE now find the answering call, not the parent.
  state_->invite_transactions.insert_or_assign(key, call);
  if (auto p = state_->calls.find(parent); p != state_->calls.end()) {
    // Copied before the parent's link is cleared, or there would be nothing left to hand on.
    const std::optional<CallHandle> consultation = p->second.links.consultation;
    set_consultation(parent, std::nullopt);
    set_consultation(call, consultation);
  }
  if (auto holders = state_->linked_by.find(parent); holders != state_->linked_by.end()) {
    // A copy, so the loop does not depend on linked_by while set_consultation changes links.
    const std::vector<CallHandle> linked = holders->second;
    for (CallHandle id : linked) {
      auto other = state_->calls.find(id);
      if (other == state_->calls.end()) continue;
      // Only calls consulting through the parent are pointed at the new call; other links stay.
      if (other->second.links.consultation == parent) set_consultation(id, call);
    }
  }
  ctx.refer_progress().call_took_over(ctx, parent, call);
}

}  // namespace tovrek::ua
