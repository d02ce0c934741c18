// Ending a call: rejecting a received one, hanging up by BYE or CANCEL,
// the agent's own hang-ups, and end_call, the one place every call ends.
#include <algorithm>

#include "tovrek-base/text.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/announce/announce_usage.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_reoffers.hpp"
#include "tovrek-ua/call/call_session_changes.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/call/renegotiate/offer_texts.hpp"
#include "tovrek-ua/stir/verification_usage.hpp"
#include "tovrek-ua/timers/session_refresh.hpp"
#include "tovrek-ua/transfer/transfer_usage.hpp"

namespace tovrek::ua {
namespace {

using core::StatusCode;

// The fields with one Reason holding the joined values in place of any
// Reason of their own.
HeaderList fields_with_reasons(const HeaderList& fields, const std::vector<Reason>& reasons) {
  // When the reasons join to nothing, the fields pass through unchanged, including a Reason the
  // host put there itself.
  HeaderList out = fields;
  if (std::optional<std::string> joined = Reason::join(reasons)) {
    std::erase_if(out, [](const auto& field) { return ascii_iequals(field.first, "Reason"); });
    out.emplace_back("Reason", std::move(*joined));
  }
  return out;
}

// Fields whose name is no header name are left out.
template <class Template>
void put_hangup_fields(Template& t, const HeaderList& fields) {
  for (const auto& [name, value] : fields)
    if (std::optional<core::HeaderName> known = core::HeaderName::lookup(name)) t.header(*known, value);
}

bool wants_stream(const core::SendError& error) { return error.kind == core::SendError::Kind::NeedsStreamTransport; }

}  // namespace

// Ends the call only once the endpoint has taken the response. A refused one leaves the call and
// its state as they were, so the caller can try again.
Result<void, Error> CallUsage::respond_invite(UsageContext& ctx, CallHandle call, StatusCode status,
                                              const HeaderList& fields, Instant now) {
  auto found = state_->calls.find(call);
  if (found == state_->calls.end()) return make_unexpected(Error(error::NoSuchCall{}));
  if (!found->second.signalling.invite_transaction)
    return make_unexpected(Error(error::WrongState{found->second.state}));
  core::ResponseTemplate t(status);
  put_hangup_fields(t, fields);
  auto sent = ctx.endpoint().respond_invite(*found->second.signalling.invite_transaction, t, now);
  if (!sent) return make_unexpected(Error(error::Respond{sent.error()}));
  end_call(ctx, call, CallEndReason::LocalHangup, status, std::nullopt, now);
  ctx.pump(now);
  return {};
}

// Picks the request by how far the call has come: BYE in a confirmed or consulting call, CANCEL
// for a placed one still unanswered, a BYE kept for later when the 200 awaits its ACK, and 486 for
// a received one not yet answered. A call already ending returns success and sends nothing more.
Result<void, Error> CallUsage::send_bye_or_cancel(UsageContext& ctx, CallHandle call, const HeaderList& fields,
                                                  const std::vector<Reason>& reasons, Instant now) {
  auto found = state_->calls.find(call);
  if (found == state_->calls.end()) return make_unexpected(Error(error::NoSuchCall{}));
  CallRecord& record = found->second;
  switch (record.state) {
    case CallState::Terminating:
    case CallState::Terminated:
      return {};
    case CallState::Confirmed:
    case CallState::Consulting: {
      if (!record.signalling.dialog) return make_unexpected(Error(error::WrongState{record.state}));
      core::DialogRequestTemplate t{core::Method(core::Method::Tag::Bye)};
      put_hangup_fields(t, fields_with_reasons(fields, reasons));
      auto sent = ctx.endpoint().send_bye(*record.signalling.dialog, t, now);
      if (!sent) return make_unexpected(Error(error::Send{sent.error()}));
      // Set only after the BYE went out. A refused one leaves the state as it was, which is what
      // lets end_call_with send it again from the parked list.
      record.state = CallState::Terminating;
      record.ending.bye = core::TransactionId(*sent);
      track_call_request(call, *sent, CallRequestKind::Bye);
      // Nothing more goes into a dialog this end is leaving: a held offer is
      // refused at once and the digits still queued are dropped.
      session_changes().terminate_held_offer(ctx, call, now);
      state_->dtmf_queues.erase(call);
      ctx.pump(now);
      return {};
    }
    default:
      break;
  }
  if (record.placed) {
    // Without a client transaction there is no INVITE to cancel.
    if (!record.signalling.invite_client_transaction) return make_unexpected(Error(error::WrongState{record.state}));
    // Whatever the endpoint says, the INVITE's end ends the call.
    if (std::optional<std::string> joined = Reason::join(reasons))
      (void)ctx.endpoint().cancel_with_reason(*record.signalling.invite_client_transaction, *joined, now);
    else
      (void)ctx.endpoint().cancel(*record.signalling.invite_client_transaction, now);
    // A CANCEL only asks, and a 200 can still cross it. So the record stays, marked as cancelled,
    // until the INVITE itself ends.
    record.signalling.cancel_requested = true;
    record.state = CallState::Terminating;
    ctx.pump(now);
    return {};
  }
  // Answered, the 200 awaiting its ACK: no final response can follow a 2xx,
  // so the BYE goes once the ACK makes the dialog confirmed.
  if (record.signalling.last_invite_2xx && !record.signalling.ack_received) {
    // The fields and reasons are stored because the BYE is built later, when the caller's
    // arguments are gone.
    record.ending.bye_on_ack = CallRecord::ByeOnAck{fields, reasons};
    record.state = CallState::Terminating;
    return {};
  }
  // Only a Q.850 cause tells the caller why; SIP causes stay here.
  std::vector<Reason> q850;
  // Given a Q.850 cause 16 and a SIP cause 200, the 486 carries the first alone.
  for (const Reason& r : reasons)
    if (r.protocol.kind == ReasonProtocol::Kind::Q850) q850.push_back(r);
  return respond_invite(ctx, call, StatusCode(486), fields_with_reasons(fields, q850), now);
}

// A hang-up with no host waiting for its result, so an error is not passed on. A BYE refused for
// want of a stream is parked with its dialog, and the replay comes back through this function.
void CallUsage::end_call_with(UsageContext& ctx, CallHandle call, Instant now) {
  auto sent = send_bye_or_cancel(ctx, call, {}, {}, now);
  if (sent) return;
  // Null when the call was unknown or in the wrong state; those errors come from no send, and
  // there is nothing to park.
  const auto* refused = sent.error().get<error::Send>();
  auto found = state_->calls.find(call);
  if (refused && wants_stream(refused->error) && found != state_->calls.end() && found->second.signalling.dialog)
    defer_send(*state_, deferred::CallBye{*found->second.signalling.dialog, call});
}

// Works on the dialog alone: it looks up no call, changes no state and does not track the BYE as a
// call's request.
void CallUsage::session_timer_bye(UsageContext& ctx, core::DialogHandle dialog, std::optional<Reason> reason,
                                  Instant now) {
  core::DialogRequestTemplate t{core::Method(core::Method::Tag::Bye)};
  if (reason) t.header(core::HeaderName::other("Reason"), Reason::write(*reason));
  auto sent = ctx.endpoint().send_bye(dialog, t, now);
  if (!sent && wants_stream(sent.error())) defer_send(*state_, deferred::DialogBye{dialog});
}

// The event value is needed only if the NOTIFY is parked, where it goes into the entry beside the
// dialog. The request is not moved into the send, so that it is still whole for parking.
void CallUsage::send_call_notify(UsageContext& ctx, CallHandle call, core::DialogHandle dialog, std::string event,
                                 core::DialogRequestTemplate request, Instant now) {
  auto sent = ctx.endpoint().send_in_dialog(dialog, request, now);
  if (sent) {
    track_call_request(call, *sent, CallRequestKind::Notify);
  } else if (wants_stream(sent.error())) {
    defer_send(*state_, deferred::CallNotify{std::move(event), std::move(request), dialog, call});
  }
}

void CallUsage::keep_for_stream(DeferredSend entry) { ua::defer_send(*state_, std::move(entry)); }

// Keeps at most one entry for each subject. The newer one goes to the end instead of taking the
// old one's place, so with A and B kept, a new A leaves B, A.
void defer_send(CallUsage::State& state, DeferredSend entry) {
  auto& list = state.deferred_sends;
  auto same = std::find_if(list.begin(), list.end(), [&](const DeferredSend& kept) {
    return same_deferred_send(kept, entry);
  });
  if (same != list.end()) list.erase(same);
  list.push_back(std::move(entry));
}

void CallUsage::end_invite_calls(UsageContext& ctx, core::InviteClientHandle invite, CallEndReason reason,
                                 std::optional<StatusCode> status, const std::optional<core::RawMessage>& response,
                                 Instant now) {
  // One INVITE can have several calls when it forked. Each gets its own copy of the response,
  // because end_call moves its own into the event.
  for (CallHandle id : invite_calls_of(invite)) end_call(ctx, id, reason, status, response, now);
}

// Reports the end, then takes the call out of each table and helper that refers to it, and erases
// the record last because the steps between still read it. An unknown or already terminated call
// returns at once, so the end is reported only once.
void CallUsage::end_call(UsageContext& ctx, CallHandle call, CallEndReason reason, std::optional<StatusCode> status,
                         std::optional<core::RawMessage> response, Instant now) {
  auto found = state_->calls.find(call);
  if (found == state_->calls.end() || found->second.state == CallState::Terminated) return;
  session_changes().terminate_held_offer(ctx, call, now);
  // Looked up anew, because refusing the held offer ran in between and could have changed the
  // table.
  CallRecord& record = state_->calls.at(call);
  // Set ahead of the event and the clean-up, so that if one of those steps ends the same call
  // again, the check above stops it.
  record.state = CallState::Terminated;
  std::vector<Reason> causes = std::exchange(record.ending.causes, {});
  // Causes already gathered on the call win over those in the response. They have to be read here,
  // before the response is moved into the event.
  if (causes.empty() && response) causes = Reason::read_all(*response);
  ctx.push_event(event::CallEnded{call, reason, status, std::move(response),
                                  std::exchange(record.ending.ending_request, {}), std::move(causes)});
  ctx.keep_for_quality_report(call);
  ctx.call_verification().forget_call(call);
  ctx.announced_calls().call_ended(call);
  // The referrer hears the final status, or 408 for a call that had none.
  ctx.refer_progress().finish_referral(ctx, call, status && status->code() >= 200 ? *status : StatusCode(408),
                                          now);
  state_->dtmf_queues.erase(call);  // an INFO in flight still reports its outcome

  // A consultation outlives the call it consulted for.
  if (auto holders = state_->linked_by.find(call); holders != state_->linked_by.end()) {
    // Moved out so that the entry can be erased before the linked calls are changed. A handle in
    // the list may be out of date, hence the checks for a missing call and for a link that now
    // names another one.
    const std::vector<CallHandle> linked = std::move(holders->second);
    state_->linked_by.erase(holders);
    for (CallHandle id : linked) {
      auto other = state_->calls.find(id);
      if (other == state_->calls.end() || id == call) continue;
      if (other->second.links.consultation == call) {
        other->second.links.consultation.reset();
        // Only a call still consulting goes back to Confirmed; one that is ending keeps its state.
        if (other->second.state == CallState::Consulting) other->second.state = CallState::Confirmed;
      }
    }
  }
  // The loop above cleared the links held by other calls; this clears the call's own.
  set_consultation(call, std::nullopt);
  // The call's part in transfers goes, and no call keeps it as its leg.
  ctx.refer_progress().forget_call(call);

  if (record.signalling.invite_client_transaction) {
    // Copied, since the call's INVITE is set to none further down while the handle is still in
    // use.
    const core::InviteClientHandle invite = *record.signalling.invite_client_transaction;
    const core::TransactionId key(invite);
    std::optional<CallHandle> sibling;
    for (CallHandle id : invite_calls_of(invite))
      if (id != call) {
        sibling = id;
        break;
      }
    auto owner = state_->invite_transactions.find(key);
    if (sibling) {
      // With calls 7 and 8 on one INVITE and 7 ending, the transaction passes to 8, so that later
      // responses still find a call. If 8 already owns it, nothing changes.
      if (owner != state_->invite_transactions.end() && owner->second == call) owner->second = *sibling;
    } else {
      // The INVITE still runs (its entry goes when it ends): an answer
      // still to come is acknowledged and hung up, not taken.
      if (owner != state_->invite_transactions.end() && !state_->answered_invites.contains(key))
        state_->answered_invites.emplace(key, AnsweredInvite{std::nullopt, record.offer_answer.local_sdp.has_value()});
      // Erased after the check above, which takes the presence of this entry as the sign that the
      // INVITE still runs.
      if (owner != state_->invite_transactions.end() && owner->second == call) state_->invite_transactions.erase(owner);
    }
    set_call_invite(call, std::nullopt);
  }
  CallRecord& gone = state_->calls.at(call);
  // The binding goes only if it still names this call; a dialog filed under another call by now
  // must stay filed.
  if (gone.signalling.dialog)
    if (auto bound = state_->dialogs.find(gone.signalling.dialog->slot());
        bound != state_->dialogs.end() && bound->second == call)
      state_->dialogs.erase(bound);
  // The same care for a session change still under way: its transaction is dropped only where it
  // belongs to this call.
  if (gone.offer_answer.pending_offer_transaction)
    if (auto change = state_->session_changes.find(*gone.offer_answer.pending_offer_transaction);
        change != state_->session_changes.end() && change->second == call)
      state_->session_changes.erase(change);
  if (gone.signalling.unacked_provisional)
    state_->provisionals.erase(gone.signalling.unacked_provisional->provisional.record);
  session_refresh().set_session_timer(call, std::nullopt, std::nullopt);
  reoffers().set_change_retry(call, std::nullopt);
  unfile_call(call);
  // Last of all, as it invalidates found, record and gone; the steps above that go by the handle
  // may still need the record.
  state_->calls.erase(call);
}

}  // namespace tovrek::ua
