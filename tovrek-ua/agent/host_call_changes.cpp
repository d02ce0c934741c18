// The changes of a running call's session the media engine still asks of
// the agent by name (its re-offers, the answers to the far end's offers, the
// recording re-offers), handed to the call usage as call_commands() hands
// it the host's.
#include <utility>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/call/session_change.hpp"

namespace tovrek::ua {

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

}  // namespace tovrek::ua
