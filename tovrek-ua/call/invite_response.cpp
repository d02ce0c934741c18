// The call usage's stage of the event pump, and what arrives for a placed
// call before its final answer: provisional responses, early dialogs,
// reliable provisionals with their PRACK, and the siblings a forking proxy
// makes.
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_focus.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/call/descriptions.hpp"
#include "tovrek-ua/transfer/transfer_usage.hpp"

namespace tovrek::ua {
namespace {

namespace ee = core::endpoint_event;

bool response_has_body(const core::RawMessage& message) { return !message.body_bytes().empty(); }

}  // namespace

// Offers the event to one stage after another. A stage that does not know the event hands it back,
// and an empty result means it was taken. The four incoming requests are settled here and do not
// reach the later stages.
Passed CallUsage::on_invite_response(UsageContext& ctx, core::EndpointEvent event, Instant now) {
  if (const auto* e = event.get<ee::IncomingInvite>()) {
    accept_invite(ctx, e->transaction, e->request, now);
    return std::nullopt;
  }
  if (const auto* e = event.get<ee::IncomingCancel>()) {
    on_incoming_cancel(ctx, e->invite, e->request, now);
    return std::nullopt;
  }
  if (const auto* e = event.get<ee::IncomingAck>()) {
    on_incoming_ack(ctx, e->dialog, e->request, now);
    return std::nullopt;
  }
  if (const auto* e = event.get<ee::IncomingBye>()) {
    on_incoming_bye(ctx, e->transaction, e->dialog, e->request, now);
    return std::nullopt;
  }
  // The event moves into the first stage and comes back through left, so event itself must not be
  // read after this line.
  Passed left = on_invite_progress(ctx, std::move(event), now);
  if (left) left = on_invite_final(ctx, std::move(*left), now);
  if (left) left = on_call_transactions(ctx, std::move(*left), now);
  return left;
}

// Takes the two kinds of provisional response and returns any other event untouched. A provisional
// that on_fork ties to no call is still consumed, and a reliable one then gets no PRACK from here.
Passed CallUsage::on_invite_progress(UsageContext& ctx, core::EndpointEvent event, Instant now) {
  if (const auto* e = event.get<ee::Provisional>()) {
    if (std::optional<CallHandle> call = on_fork(ctx, e->invite, e->dialog))
      on_call_progress(ctx, *call, e->status, e->response, false, now);
    return std::nullopt;
  }
  const auto* e = event.get<ee::ReliableProvisional>();
  if (!e) return event;
  std::optional<CallHandle> call = on_fork(ctx, e->invite, e->dialog);
  if (!call) return std::nullopt;
  // An offer to an INVITE that made none: the PRACK waits for the answer.
  if (response_has_body(e->response) && !state_->calls.at(*call).offer_answer.local_sdp) {
    on_call_progress(ctx, *call, e->status, e->response, true, now);
    // The record is looked up afresh because on_call_progress ran in between; the provisional's
    // handle is kept only if the call is still there.
    if (auto record = state_->calls.find(*call); record != state_->calls.end())
      record->second.signalling.pending_prack = e->provisional;
    return std::nullopt;
  }
  // Reached with no body, or with one when the call already has a local SDP. Neither case waits
  // for an answer, so the PRACK goes out at once.
  on_call_progress(ctx, *call, e->status, e->response, false, now);
  auto sent = ctx.endpoint().send_prack(e->provisional, nullptr, now);
  // A PRACK that went out is tracked as a request of this call. One that could not be built for
  // want of a stream transport is kept with the same arguments.
  if (sent) {
    track_call_request(*call, *sent, CallRequestKind::Prack);
  } else if (sent.error().kind == core::AckError::Kind::Build &&
             sent.error().build.kind == core::SendError::Kind::NeedsStreamTransport) {
    keep_for_stream(deferred::Prack{e->provisional, nullptr});
  }
  return std::nullopt;
}

// Finds the call a provisional belongs to, and makes one when a new branch shows itself. Say an
// INVITE was placed as call A: the first dialog is bound to A, later responses in that dialog find
// A through the dialog index, and a second dialog makes sibling B with A as its parent.
std::optional<CallHandle> CallUsage::on_fork(UsageContext& ctx, core::InviteClientHandle invite,
                                             std::optional<core::DialogHandle> dialog) {
  const core::TransactionId key(invite);
  // Once the INVITE has an answered dialog, a provisional from a different dialog yields no call,
  // so a late branch makes no sibling.
  if (dialog) {
    auto answered = state_->answered_invites.find(key);
    if (answered != state_->answered_invites.end() && answered->second.dialog != dialog) return std::nullopt;
  }
  auto owner = state_->invite_transactions.find(key);
  if (owner == state_->invite_transactions.end()) return std::nullopt;
  // Without a dialog there is nothing to tell the branches apart, so the response counts for the
  // call that owns the INVITE.
  if (!dialog) return owner->second;
  if (auto bound = state_->dialogs.find(dialog->slot()); bound != state_->dialogs.end()) return bound->second;
  const CallHandle first = owner->second;
  auto record = state_->calls.find(first);
  if (record == state_->calls.end()) return std::nullopt;
  // The first dialog goes to the placed call itself. Record and index are set together, since the
  // next response in this dialog is found by its slot.
  if (!record->second.signalling.dialog) {
    set_call_dialog(ctx, first, dialog);
    state_->dialogs.insert_or_assign(dialog->slot(), first);
    return first;
  }

  // Another branch answered: a sibling with everything the call was placed
  // with, and nothing of the first branch's dialog.
  CallRecord sibling = record->second;
  // The copy starts with everything the first branch has gathered, so whatever belongs to that
  // branch alone is cleared here. A field added to CallRecord is inherited by siblings unless it
  // is reset in this block.
  sibling.signalling.dialog.reset();  // set with its index once the sibling is in
  sibling.links.parent_call = first;
  sibling.state = CallState::Calling;
  sibling.signalling.pending_prack.reset();
  sibling.ending.causes.clear();
  sibling.ending.ending_request.reset();
  sibling.offer_answer.remote_held = false;
  sibling.refresh.session_timer.reset();
  sibling.offer_answer.pending_change.reset();
  sibling.offer_answer.pending_offer.reset();
  sibling.offer_answer.pending_offer_transaction.reset();
  sibling.signalling.acknowledged = false;
  sibling.links.consultation.reset();
  // The branches share one INVITE transaction. It is taken out of the copy and given back through
  // set_call_invite, which needs the sibling's handle.
  const std::optional<core::InviteClientHandle> shared = sibling.signalling.invite_client_transaction;
  sibling.signalling.invite_client_transaction.reset();
  CallHandle id = insert_call(ctx, std::move(sibling));
  // The sibling reports to the referral its call was placed for.
  ctx.refer_progress().call_forked(first, id);
  set_call_invite(id, shared);
  set_call_dialog(ctx, id, dialog);
  state_->dialogs.insert_or_assign(dialog->slot(), id);
  // Pushed once the sibling is bound to its INVITE and dialog; the CallProgress for the response
  // that revealed it comes afterwards, from on_call_progress.
  ctx.push_event(event::CallForked{first, id});
  return id;
}

// True only when the response had a body and apply_remote_sdp took it. False also covers an
// unknown call and an empty body, so it does not by itself mean an error.
bool CallUsage::take_response_description(UsageContext& ctx, CallHandle call, const core::RawMessage& response,
                                          Instant now) {
  auto record = state_->calls.find(call);
  if (record == state_->calls.end()) return false;
  // Its Allow tells whether an early session can change by UPDATE.
  focus().contact_isfocus(call, response);
  if (!response_has_body(response)) return false;
  ByteSpan body = response.body_bytes();
  // The body is copied into shared bytes, so the description can outlive the response.
  return apply_remote_sdp(ctx, call, std::make_shared<const Bytes>(body.begin(), body.end()), now);
}

void CallUsage::on_call_progress(UsageContext& ctx, CallHandle call, core::StatusCode status,
                                 const core::RawMessage& response, bool answer_wanted, Instant now) {
  const bool read = take_response_description(ctx, call, response, now);
  // Looked up only after the description was applied, so no iterator is held across that call.
  auto record = state_->calls.find(call);
  if (record == state_->calls.end()) return;
  // A body decides before the status does, even one that could not be applied: 180 with a body
  // gives EarlyMedia, 180 or 183 without one gives Ringing, and 100 without one gives Calling.
  CallState next = response_has_body(response)         ? CallState::EarlyMedia
                   : status.code() < 180       ? CallState::Calling
                                               : CallState::Ringing;
  // A call being torn down stays so.
  if (record->second.state != CallState::Terminating) record->second.state = next;
  // Reports the state the record really holds, which may still be Terminating. The remote
  // description goes along only if this response's body was applied; an earlier one is not
  // repeated.
  ctx.push_event(event::CallProgress{call, record->second.state, status, response, answer_wanted,
                                     read ? shared_description(record->second.offer_answer.remote_sdp) : nullptr});
  ctx.refer_progress().finish_referral(ctx, call, status, now);
}

}  // namespace tovrek::ua
