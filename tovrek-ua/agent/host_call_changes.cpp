// The host's commands that change a running call's session (hold, resume,
// the media side's re-offers, the answers to the far end's offers) and the
// recording re-offers, handed to the call usage; with the call members the
// agent still calls itself.
#include <utility>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/usage_context.hpp"

namespace tovrek::ua {

Result<void, Error> Agent::hold(CallHandle call, Instant now) {
  UsageContext ctx = context();
  return calls_.send_reinvite(ctx, call, true, now);
}

Result<void, Error> Agent::resume(CallHandle call, Instant now) {
  UsageContext ctx = context();
  return calls_.send_reinvite(ctx, call, false, now);
}

std::optional<Hold> Agent::call_hold_state(CallHandle call) const { return calls_.call_hold_state(call); }

Result<void, Error> Agent::renegotiate_media(CallHandle call, const core::sdp::SessionDescription& sdp, Instant now) {
  UsageContext ctx = context();
  return calls_.renegotiate_media(ctx, call, sdp, now);
}

Result<void, Error> Agent::reinvite_for_recording(CallHandle call, const RecordingMetadata& metadata, Instant now) {
  UsageContext ctx = context();
  return calls_.reinvite_for_recording(ctx, call, metadata, now);
}

Result<void, Error> Agent::reoffer_recording(CallHandle call, std::string_view sdp, Instant now) {
  UsageContext ctx = context();
  return calls_.reoffer_recording(ctx, call, sdp, now);
}

Result<void, Error> Agent::reoffer_recording(CallHandle call, const core::sdp::SessionDescription& sdp, Instant now) {
  UsageContext ctx = context();
  return calls_.reoffer_recording(ctx, call, sdp, now);
}

Result<CallUsage::SessionChangeRoute, Error> Agent::check_session_change(CallHandle call) const {
  return calls_.check_session_change(call);
}

Result<void, Error> Agent::reject_session_change(CallHandle call, core::StatusCode status, Instant now,
                                                std::optional<std::string_view> why) {
  UsageContext ctx = context();
  return calls_.reject_session_change(ctx, call, status, now, why);
}

Result<void, Error> Agent::accept_session_change(CallHandle call, core::SharedBytes answer, Instant now) {
  UsageContext ctx = context();
  return calls_.accept_session_change(ctx, call, std::move(answer), now);
}

Result<void, Error> Agent::accept_session_change(CallHandle call, const core::sdp::SessionDescription& answer,
                                                 Instant now) {
  UsageContext ctx = context();
  return calls_.accept_session_change(ctx, call, answer, now);
}

Passed Agent::on_call_request(core::EndpointEvent event, Instant now) {
  UsageContext ctx = context();
  return calls_.on_call_request(ctx, std::move(event), now);
}

// Still called by the agent's other call members.

Result<void, Error> Agent::send_reinvite(CallHandle call, bool hold, Instant now) {
  UsageContext ctx = context();
  return calls_.send_reinvite(ctx, call, hold, now);
}

void Agent::note_pending_change(CallHandle call, core::TransactionId transaction,
                                std::optional<core::sdp::SessionDescription> offer, PendingSessionChange change) {
  calls_.note_pending_change(call, transaction, std::move(offer), change);
}

void Agent::clear_session_change(CallHandle call) { calls_.clear_session_change(call); }

void Agent::on_ack(CallHandle call, core::TransactionId transaction, core::SharedBytes body, Instant now) {
  UsageContext ctx = context();
  calls_.on_ack(ctx, call, transaction, std::move(body), now);
}

void Agent::on_glare_response(CallHandle call, core::TransactionId transaction,
                              std::optional<core::StatusCode> status, std::optional<core::RawMessage> response,
                              Instant now) {
  UsageContext ctx = context();
  calls_.on_glare_response(ctx, call, transaction, status, std::move(response), now);
}

void Agent::retry_after_glare(CallHandle call, core::TransactionId transaction,
                              std::optional<core::StatusCode> status, std::optional<core::RawMessage> response,
                              Instant now) {
  UsageContext ctx = context();
  calls_.retry_after_glare(ctx, call, transaction, status, std::move(response), now);
}

void Agent::on_session_change_refused(CallHandle call, core::TransactionId transaction, Duration retry_in,
                                      std::optional<core::RawMessage> response, Instant now) {
  UsageContext ctx = context();
  calls_.on_session_change_refused(ctx, call, transaction, retry_in, std::move(response), now);
}

void Agent::retry_session_change(CallHandle call, Instant now) {
  UsageContext ctx = context();
  calls_.retry_session_change(ctx, call, now);
}

void Agent::attach_session_change_request(CallHandle call, core::TransactionId old_key,
                                          core::TransactionId transaction) {
  calls_.attach_session_change_request(call, old_key, transaction);
}

void Agent::hold_session_change_for_stream(CallHandle call, core::TransactionId transaction) {
  calls_.hold_session_change_for_stream(call, transaction);
}

void Agent::on_in_dialog_offer(CallHandle call, core::NonInviteServerHandle transaction,
                               std::optional<core::ProvisionalId> provisional, const core::RawMessage& request,
                               Instant now) {
  UsageContext ctx = context();
  calls_.on_in_dialog_offer(ctx, call, transaction, provisional, request, now);
}

void Agent::session_changed(CallHandle call, Instant now) {
  UsageContext ctx = context();
  calls_.session_changed(ctx, call, now);
}

void Agent::answer_update(CallHandle call, core::NonInviteServerHandle transaction,
                          std::optional<core::ProvisionalId> provisional, Instant now,
                          std::optional<core::SharedBytes> sdp) {
  UsageContext ctx = context();
  calls_.answer_update(ctx, call, transaction, provisional, now, std::move(sdp));
}

void Agent::terminate_held_offer(CallHandle call, Instant now) {
  UsageContext ctx = context();
  calls_.terminate_held_offer(ctx, call, now);
}

void Agent::set_change_retry(CallHandle call, std::optional<Instant> at) { calls_.set_change_retry(call, at); }

}  // namespace tovrek::ua
