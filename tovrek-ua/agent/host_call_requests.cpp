// The host's commands for a call's requests and endings, and the agent's
// call members still reached by name, handed to the call usage.
#include <utility>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_usage.hpp"

namespace tovrek::ua {

bool Agent::call_has_both_sdp(CallHandle call) const { return calls_.call_has_both_sdp(call); }

bool Agent::match_in_dialog(const core::RawMessage& /*request*/, std::optional<core::DialogHandle> dialog) const {
  return calls_.match_in_dialog(dialog);
}

bool Agent::apply_remote_sdp(CallHandle call, core::SharedBytes sdp, Instant now) {
  UsageContext ctx = context();
  return calls_.apply_remote_sdp(ctx, call, std::move(sdp), now);
}

Result<std::optional<IdentityHeader>, Error> Agent::signed_identity(const AccountConfig& account,
                                                                    const core::Uri& target, bool application_date,
                                                                    Instant now) const {
  return CallUsage::signed_identity(wall_clock_, account, target, application_date, now);
}

std::optional<CallIdentity> Agent::read_caller_identity(const core::RawMessage& request, bool trusted) {
  return CallUsage::read_caller_identity(request, trusted);
}

std::optional<CallIdentity> Agent::read_caller_identity(const core::RawMessage& request, bool trusted,
                                                        const FieldPresence& present) {
  return CallUsage::read_caller_identity(request, trusted, present);
}

std::optional<CallIdentity> Agent::note_caller_verification(CallHandle call, const CallerVerification& verdict) {
  return calls_.note_caller_verification(call, verdict);
}

void Agent::refuse_unverified_call(CallHandle call, core::StatusCode status, const std::string& reason, Instant now) {
  UsageContext ctx = context();
  calls_.refuse_unverified_call(ctx, call, status, reason, now);
}

std::optional<core::Uri> Agent::call_conference_uri(CallHandle call) const { return calls_.call_conference_uri(call); }

Result<void, Error> Agent::set_focus(CallHandle call, bool on) { return calls_.set_focus(call, on); }

Result<void, Error> Agent::reject(CallHandle call, core::StatusCode status, Instant now,
                                  std::optional<std::string_view> why) {
  UsageContext ctx = context();
  return calls_.reject(ctx, call, status, now, why);
}

Result<void, Error> Agent::respond_invite(CallHandle call, core::StatusCode status, const HeaderList& fields,
                                          Instant now) {
  UsageContext ctx = context();
  return calls_.respond_invite(ctx, call, status, fields, now);
}

Result<void, Error> Agent::hangup(CallHandle call, Instant now) {
  UsageContext ctx = context();
  return calls_.hangup(ctx, call, now);
}

Result<void, Error> Agent::hangup_for(CallHandle call, const std::vector<Reason>& reasons, Instant now) {
  UsageContext ctx = context();
  return calls_.hangup_for(ctx, call, reasons, now);
}

void Agent::end_call(CallHandle call, CallEndReason reason, std::optional<core::StatusCode> status,
                     std::optional<core::RawMessage> response, Instant now) {
  UsageContext ctx = context();
  calls_.end_call(ctx, call, reason, status, std::move(response), now);
}

void Agent::session_timer_bye(core::DialogHandle dialog, std::optional<Reason> reason, Instant now) {
  UsageContext ctx = context();
  calls_.session_timer_bye(ctx, dialog, std::move(reason), now);
}

void Agent::defer_send(DeferredSend entry) { calls_.keep_for_stream(std::move(entry)); }

}  // namespace tovrek::ua
