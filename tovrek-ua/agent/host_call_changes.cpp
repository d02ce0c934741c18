// The changes of a running call's session the media engine still asks of
// the agent by name (its re-offers, the answers to the far end's offers, the
// recording re-offers), handed to the host's call commands.
#include <utility>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/call/call_commands.hpp"

namespace tovrek::ua {

std::optional<Hold> Agent::call_hold_state(CallHandle call) const { return calls_.call_hold_state(call); }

Result<void, Error> Agent::renegotiate_media(CallHandle call, const core::sdp::SessionDescription& sdp, Instant now) {
  return call_commands().renegotiate_media(call, sdp, now);
}

Result<void, Error> Agent::reinvite_for_recording(CallHandle call, const RecordingMetadata& metadata, Instant now) {
  return call_commands().reinvite_for_recording(call, metadata, now);
}

Result<void, Error> Agent::reoffer_recording(CallHandle call, std::string_view sdp, Instant now) {
  return call_commands().reoffer_recording(call, sdp, now);
}

Result<void, Error> Agent::reoffer_recording(CallHandle call, const core::sdp::SessionDescription& sdp, Instant now) {
  return call_commands().reoffer_recording(call, sdp, now);
}

Result<void, Error> Agent::reject_session_change(CallHandle call, core::StatusCode status, Instant now,
                                                std::optional<std::string_view> why) {
  return call_commands().reject_session_change(call, status, now, why);
}

Result<void, Error> Agent::accept_session_change(CallHandle call, core::SharedBytes answer, Instant now) {
  return call_commands().accept_session_change(call, std::move(answer), now);
}

Result<void, Error> Agent::accept_session_change(CallHandle call, const core::sdp::SessionDescription& answer,
                                                 Instant now) {
  return call_commands().accept_session_change(call, answer, now);
}

}  // namespace tovrek::ua
