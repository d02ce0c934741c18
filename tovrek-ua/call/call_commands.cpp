#include "tovrek-ua/call/call_commands.hpp"

#include <utility>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/call/call_dtmf.hpp"
#include "tovrek-ua/call/call_focus.hpp"
#include "tovrek-ua/call/call_redirects.hpp"
#include "tovrek-ua/call/call_reoffers.hpp"
#include "tovrek-ua/call/call_session_changes.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/call/recording/metadata.hpp"
#include "tovrek-ua/call/redirect.hpp"
#include "tovrek-ua/call/request.hpp"

namespace tovrek::ua {

CallCommands Agent::call_commands() { return CallCommands(calls(), context()); }

Result<CallHandle, Error> CallCommands::send_invite(AccountId account, CallRequest request, Instant now) {
  return usage().send_invite(ctx(), account, std::move(request), now);
}

Result<void, Error> CallCommands::ring(CallHandle call, std::optional<core::SharedBytes> sdp, Instant now) {
  return usage().ring(ctx(), call, std::move(sdp), now);
}

Result<void, Error> CallCommands::ring(CallHandle call, const core::sdp::SessionDescription& sdp, Instant now) {
  return usage().ring(ctx(), call, sdp, now);
}

Result<void, Error> CallCommands::answer(CallHandle call, std::optional<core::SharedBytes> sdp, Instant now) {
  return usage().answer(ctx(), call, std::move(sdp), now);
}

Result<void, Error> CallCommands::answer(CallHandle call, const core::sdp::SessionDescription& sdp, Instant now) {
  return usage().answer(ctx(), call, sdp, now);
}

Result<void, Error> CallCommands::reject(CallHandle call, core::StatusCode status, Instant now,
                                         std::optional<std::string_view> why) {
  return usage().reject(ctx(), call, status, now, why);
}

Result<void, Error> CallCommands::respond_invite(CallHandle call, core::StatusCode status, const HeaderList& fields,
                                                 Instant now) {
  return usage().respond_invite(ctx(), call, status, fields, now);
}

Result<void, Error> CallCommands::redirect(CallHandle call, RedirectTargets targets, Instant now) {
  return usage().redirects().redirect(ctx(), call, std::move(targets), now);
}

Result<void, Error> CallCommands::hangup(CallHandle call, Instant now) { return usage().hangup(ctx(), call, now); }

Result<void, Error> CallCommands::hangup_for(CallHandle call, const std::vector<Reason>& reasons, Instant now) {
  return usage().hangup_for(ctx(), call, reasons, now);
}

Result<void, Error> CallCommands::hold(CallHandle call, Instant now) {
  return usage().reoffers().send_reinvite(ctx(), call, true, now);
}

Result<void, Error> CallCommands::resume(CallHandle call, Instant now) {
  return usage().reoffers().send_reinvite(ctx(), call, false, now);
}

Result<void, Error> CallCommands::renegotiate_media(CallHandle call, const core::sdp::SessionDescription& sdp,
                                                    Instant now) {
  return usage().reoffers().renegotiate_media(ctx(), call, sdp, now);
}

Result<void, Error> CallCommands::accept_session_change(CallHandle call, core::SharedBytes answer, Instant now) {
  return usage().session_changes().accept_session_change(ctx(), call, std::move(answer), now);
}

Result<void, Error> CallCommands::accept_session_change(CallHandle call, const core::sdp::SessionDescription& answer,
                                                        Instant now) {
  return usage().session_changes().accept_session_change(ctx(), call, answer, now);
}

Result<void, Error> CallCommands::reject_session_change(CallHandle call, core::StatusCode status, Instant now,
                                                        std::optional<std::string_view> why) {
  return usage().session_changes().reject_session_change(ctx(), call, status, now, why);
}

Result<void, Error> CallCommands::reinvite_for_recording(CallHandle call, const RecordingMetadata& metadata,
                                                         Instant now) {
  return usage().reoffers().reinvite_for_recording(ctx(), call, metadata, now);
}

Result<void, Error> CallCommands::reoffer_recording(CallHandle call, std::string_view sdp, Instant now) {
  return usage().reoffers().reoffer_recording(ctx(), call, sdp, now);
}

Result<void, Error> CallCommands::reoffer_recording(CallHandle call, const core::sdp::SessionDescription& sdp,
                                                    Instant now) {
  return usage().reoffers().reoffer_recording(ctx(), call, sdp, now);
}

Result<void, Error> CallCommands::send_dtmf(CallHandle call, std::string_view keys, bool plain, uint32_t duration_ms,
                                            Instant now) {
  return usage().dtmf().send_dtmf(ctx(), call, keys, plain, duration_ms, now);
}

Result<void, Error> CallCommands::set_call_headers(CallHandle call,
                                                   std::span<const std::pair<core::HeaderName, std::string>> fields) {
  return usage().set_call_headers(call, fields);
}

Result<void, Error> CallCommands::set_focus(CallHandle call, bool on) { return usage().focus().set_focus(call, on); }

Result<SubscriptionHandle, Error> CallCommands::subscribe_conference(CallHandle call, Instant now) {
  return usage().focus().subscribe_conference(ctx(), call, now);
}

uint8_t CallCommands::call_state(CallHandle call) const { return usage().call_state(call); }

std::optional<core::DialogHandle> CallCommands::call_dialog(CallHandle call) const {
  return usage().call_dialog(call);
}

std::optional<CallIdentity> CallCommands::call_identity(CallHandle call) const { return usage().call_identity(call); }

bool CallCommands::call_has_both_sdp(CallHandle call) const { return usage().call_has_both_sdp(call); }

std::optional<Hold> CallCommands::call_hold_state(CallHandle call) const { return usage().call_hold_state(call); }

std::optional<core::Uri> CallCommands::call_conference_uri(CallHandle call) const {
  return usage().call_conference_uri(call);
}

Result<void, Error> CallCommands::check_session_change(CallHandle call) const {
  auto route = usage().check_session_change(call);
  if (!route) return make_unexpected(std::move(route.error()));
  return {};
}

uint8_t CallCommands::call_is_incoming(CallHandle call) const { return usage().call_is_incoming(call); }

bool CallCommands::call_has_remote_offer(CallHandle call) const { return usage().call_has_remote_offer(call); }

bool CallCommands::call_requires_header(CallHandle call) const { return usage().call_requires_header(call); }

}  // namespace tovrek::ua
