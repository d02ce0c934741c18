// The host's commands on a call's signalling, and what it asks of a call.
#include <utility>

#include "tovrek-ua/transfer/transfer_commands.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek/stack/stack.hpp"

namespace tovrek::stack {

Result<ua::CallHandle, ua::Error> Stack::place(ua::AccountId account, ua::CallRequest request, Instant now) {
  return call_commands().send_invite(account, std::move(request), now);
}

Result<void, PlacedTransferRefusal> Stack::accept_transfer_placed(ua::CallHandle call, ua::CallHandle placed,
                                                                  Instant now) {
  // A referral id is turned away before the agent is asked, so the host can tell this case from an
  // error of the agent's.
  if (is_referral(call)) return make_unexpected(PlacedTransferRefusal{PlacedTransferRefusal::NamesReferral{}});
  auto accepted = transfer_commands().accept_transfer_placed(call, placed, now);
  if (!accepted) return make_unexpected(PlacedTransferRefusal{std::move(accepted.error())});
  return {};
}

ReferralPlacement<ua::Error> Stack::accept_referral(ua::CallHandle referral, ua::SharedText offer,
                                                    const ua::ReferralCallOptions& options, Instant now) {
  // Read before the command runs, because afterwards a consumed referral and an id that never
  // named one look the same. The flag below is true only for an id that was a referral and no
  // longer is, whether or not the call was placed.
  const bool waiting = is_referral(referral);
  ReferralPlacement<ua::Error> out{
      transfer_commands().accept_referral(referral, std::move(offer), options, now)};
  out.referral_ended = waiting && !is_referral(referral);
  return out;
}

Stack::ReferralRefusal Stack::reject_transfer(ua::CallHandle call, core::StatusCode status, Instant now) {
  // The id may name a plain transfer instead. Then this is false and referral_ended stays false,
  // whatever the command does.
  const bool referral = is_referral(call);
  ReferralRefusal out{transfer_commands().reject_referral(call, status, now)};
  out.referral_ended = referral && !is_referral(call);
  return out;
}

Result<void, ua::Error> Stack::refuse_unheard_call(ua::CallHandle call, Instant now) {
  // The same retry the endpoint asks of an INVITE past the call limit.
  const ua::HeaderList fields{{"Retry-After", "2"}};
  return call_commands().respond_invite(call, core::StatusCode(503), fields, now);
}

Result<void, SessionAnswerRefusal> Stack::accept_session(ua::CallHandle call, std::optional<core::SharedBytes> answer,
                                                         Instant now) {
  // Checked before the answer itself, so a call whose media the stack runs gets StackAnswers even
  // when the host passed no answer.
  if (runs_media(call)) return make_unexpected(SessionAnswerRefusal{SessionAnswerRefusal::StackAnswers{}});
  if (!answer) return make_unexpected(SessionAnswerRefusal{SessionAnswerRefusal::NothingToSend{}});
  auto sent = call_commands().accept_session_change(call, std::move(*answer), now);
  if (!sent) return make_unexpected(SessionAnswerRefusal{std::move(sent.error())});
  return {};
}

Result<void, SessionAnswerRefusal> Stack::reject_session(ua::CallHandle call, std::optional<core::StatusCode> status,
                                                         Instant now) {
  if (runs_media(call)) return make_unexpected(SessionAnswerRefusal{SessionAnswerRefusal::StackAnswers{}});
  // The status is dereferenced below, so an empty one has to stop here; the agent is not called
  // and the far end's change stays as it was.
  if (!status) return make_unexpected(SessionAnswerRefusal{SessionAnswerRefusal::NothingToSend{}});
  auto sent = call_commands().reject_session_change(call, *status, now);
  if (!sent) return make_unexpected(SessionAnswerRefusal{std::move(sent.error())});
  return {};
}

// A handle enters media_calls_ in start_media_call once its offer, ring or answer has gone
// through, so a refused attempt adds nothing.
bool Stack::runs_media(ua::CallHandle call) const { return media_calls_.contains(call); }

bool Stack::is_referral(ua::CallHandle id) { return transfer_commands().is_referral(id); }

std::optional<ua::CallIdentity> Stack::call_identity(ua::CallHandle call) {
  return call_commands().call_identity(call);
}

std::optional<uint8_t> Stack::call_phase(ua::CallHandle call) {
  // A referral id names no call yet, so it has no phase to report.
  if (is_referral(call)) return std::nullopt;
  return call_commands().call_state(call);
}

std::optional<ua::Hold> Stack::hold_state(ua::CallHandle call) {
  const ua::CallCommands calls = call_commands();
  // Hold is read only once the call has both descriptions; before that the result is empty, which
  // is not the same as a call that is not held.
  return calls.call_has_both_sdp(call) ? calls.call_hold_state(call) : std::nullopt;
}

}  // namespace tovrek::stack
