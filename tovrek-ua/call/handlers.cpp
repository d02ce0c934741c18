// The call usage's handlers for received calls and in-dialog requests. No
// call is taken yet: the events are handed back, and the few answers the
// pump leaves to the call (a PRACK's, an UPDATE's) are a plain 200.
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/call/descriptions.hpp"

namespace tovrek::ua {

void Agent::retry_held_requests(Instant /*now*/) {}

Agent::Passed Agent::on_call_request(core::EndpointEvent event, Instant /*now*/) { return event; }

bool Agent::match_in_dialog(const core::RawMessage& /*request*/, std::optional<core::DialogHandle> dialog) const {
  return dialog && indexes_.dialogs.contains(dialog->slot());
}

// A description that does not read leaves the call's as it was.
void Agent::apply_remote_sdp(CallHandle call, core::SharedBytes sdp, Instant /*now*/) {
  auto found = tables_.calls.find(call);
  if (found == tables_.calls.end() || !sdp) return;
  auto parsed = core::sdp::SessionDescription::parse(ByteSpan(*sdp), sdp_limits());
  if (parsed) apply_remote_description(found->second, std::move(*parsed));
}
void Agent::session_changed(CallHandle /*call*/, Instant /*now*/) {}

void Agent::answer_update(CallHandle call, core::NonInviteServerHandle transaction,
                          std::optional<core::ProvisionalId> provisional, Instant now) {
  core::ResponseTemplate ok(core::StatusCode(200));
  if (!provisional) {
    (void)endpoint_.respond(transaction, ok, now);
    return;
  }
  (void)endpoint_.respond_prack(transaction, *provisional, ok, now);
  // The PRACK of the provisional the answer waited for releases it.
  auto found = tables_.calls.find(call);
  if (found == tables_.calls.end() || !found->second.unacked_provisional ||
      found->second.unacked_provisional->provisional.record != provisional->record)
    return;
  found->second.unacked_provisional.reset();
  indexes_.provisionals.erase(provisional->record);
  if (std::optional<core::SharedBytes> held = std::exchange(found->second.deferred_answer, std::nullopt)) {
    std::optional<core::SharedBytes> sdp;
    if (*held && !(*held)->empty()) sdp = *held;
    (void)answer(call, sdp, now);
  }
}

void Agent::on_in_dialog_offer(CallHandle call, core::NonInviteServerHandle transaction,
                               std::optional<core::ProvisionalId> provisional, const core::RawMessage& /*request*/,
                               Instant now) {
  answer_update(call, transaction, provisional, now);
}

void Agent::on_ack(CallHandle /*call*/, core::SharedBytes /*body*/, Instant /*now*/) {}
void Agent::on_glare_response(CallHandle /*call*/, Instant /*now*/) {}
void Agent::on_session_change_refused(CallHandle call, Duration retry_in, Instant now) {
  set_change_retry(call, now + retry_in);
}
void Agent::retry_after_glare(CallHandle /*call*/, Instant /*now*/) {}
void Agent::attach_session_change_request(CallHandle call, core::TransactionId transaction) {
  indexes_.session_changes.insert_or_assign(transaction, call);
}
void Agent::hold_session_change_for_stream(CallHandle /*call*/, core::TransactionId /*transaction*/) {}

void Agent::retry_session_change(CallHandle /*call*/, Instant /*now*/) {}
void Agent::verify_caller(CallHandle /*call*/, WaitingVerification /*verification*/,
                          identity::VerificationFailure /*failure*/, Instant /*now*/) {}

void Agent::sweep_held_session_changes(Instant /*now*/) {}
void Agent::sweep_held_answers(Instant /*now*/) {}

}  // namespace tovrek::ua
