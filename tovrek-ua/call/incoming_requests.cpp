// The far end's CANCEL, ACK and BYE of a received call's INVITE or of a
// call's dialog. Each is consumed whether or not a call takes it.
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_records.hpp"
#include "tovrek-ua/call/call_session_changes.hpp"
#include "tovrek-ua/call/call_usage.hpp"

namespace tovrek::ua {
// Applies the far end's CANCEL, ACK and BYE to the call records. A CANCEL finds its call by INVITE
// transaction, an ACK or BYE by dialog slot. CANCEL and BYE store their causes and the request
// before end_call runs, so the record holds them when the call ends. An ACK confirms the call, or
// releases a BYE that was waiting for it, and may bring the far end's answer.
void CallUsage::note_ending_request(CallHandle call, const core::RawMessage& request) {
  auto found = state_->calls.find(call);
  if (found == state_->calls.end()) return;
  found->second.ending.causes = Reason::read_all(request);
  found->second.ending.ending_request = request;
}

void CallUsage::on_incoming_cancel(UsageContext& ctx, core::InviteServerHandle transaction,
                                   const core::RawMessage& cancel, Instant now) {
  // The endpoint has answered the CANCEL 200 and the INVITE 487.
  std::optional<CallHandle> call;
  // The filed entry alone is not enough: the record must be a received call that still holds this
  // same transaction, or nothing is ended.
  if (auto filed = state_->server_invite_calls.find(core::TransactionId(transaction));
      filed != state_->server_invite_calls.end())
    if (auto record = state_->calls.find(filed->second); record != state_->calls.end() && !record->second.placed &&
                                                         record->second.signalling.invite_transaction == transaction)
      call = filed->second;
  if (!call) return;
  note_ending_request(*call, cancel);
  end_call(ctx, *call, CallEndReason::Cancelled, now);
}

void CallUsage::on_incoming_ack(UsageContext& ctx, core::DialogHandle dialog, const core::RawMessage& ack,
                                Instant now) {
  std::optional<CallHandle> call = call_of_dialog(dialog.slot());
  if (!call) return;
  auto found = state_->calls.find(*call);
  if (found == state_->calls.end()) return;
  CallRecord& record = found->second;
  // Read before the flag is set, so a repeated ACK pushes no second CallConfirmed.
  const bool first = !record.signalling.ack_received;
  record.signalling.ack_received = true;
  record.signalling.last_invite_2xx.reset();
  // The exchange empties the field, so a repeated ACK sends no second BYE. This path reports no
  // confirmation.
  if (std::optional<CallRecord::ByeOnAck> bye = std::exchange(record.ending.bye_on_ack, std::nullopt)) {
    record.state = CallState::Confirmed;
    (void)send_bye_or_cancel(ctx, *call, bye->fields, bye->reasons, now);
    return;
  }
  // A call already being torn down stays so.
  if (record.state == CallState::Terminating || record.state == CallState::Terminated) return;
  record.state = record.links.consultation ? CallState::Consulting : CallState::Confirmed;
  if (first) ctx.push_event(event::CallConfirmed{*call, std::nullopt, false});
  // Cleared even when the body is empty or unreadable, so a later ACK is not taken as the answer.
  if (!std::exchange(record.offer_answer.answer_in_ack, false)) return;
  if (ack.body_bytes().empty()) return;
  ByteSpan body = ack.body_bytes();
  // Parsed here only as a check: apply_remote_sdp parses its own copy, and session_changed must
  // not run for a body that does not read.
  auto parsed = core::sdp::SessionDescription::parse(body, ctx.sdp_limits());
  if (!parsed) return;
  apply_remote_sdp(ctx, *call, std::make_shared<const Bytes>(body.begin(), body.end()), now);
  session_changes().session_changed(ctx, *call, now);
}

void CallUsage::on_incoming_bye(UsageContext& ctx, core::NonInviteServerHandle transaction, core::DialogHandle dialog,
                                const core::RawMessage& bye, Instant now) {
  std::optional<CallHandle> call = call_of_dialog(dialog.slot());
  // A dialog can still name a call whose record is gone; both cases get the 481.
  if (!call || !state_->calls.contains(*call)) {
    // RFC 3261 section 15.1.2: a BYE for no call this end knows.
    ctx.respond_status(transaction, core::StatusCode(481), now);
    return;
  }
  note_ending_request(*call, bye);
  ctx.respond_status(transaction, core::StatusCode(200), now);
  end_call(ctx, *call, CallEndReason::RemoteHangup, now);
}

}  // namespace tovrek::ua
