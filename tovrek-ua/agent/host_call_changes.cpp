// The host's commands that change a running call's session (hold, resume,
// the media side's re-offers, the answers to the far end's offers) and the
// recording re-offers, handed to the call usage; with the call members the
// agent still calls itself.
#include <utility>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/call/session_change.hpp"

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



}  // namespace tovrek::ua
