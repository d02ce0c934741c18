// The pump's call stages, handed to the call usage: a placed INVITE's
// responses and the calls' own requests, PRACKs, DTMF INFOs and session
// changes.
#include <utility>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/transfer/transfer_usage.hpp"

namespace tovrek::ua {

Passed Agent::on_invite_response(core::EndpointEvent event, Instant now) {
  UsageContext ctx = context();
  return calls_.on_invite_response(ctx, std::move(event), now);
}

Passed Agent::prack_stage(core::EndpointEvent event, Instant now) {
  UsageContext ctx = context();
  return calls_.prack_stage(ctx, std::move(event), now);
}

Passed Agent::dtmf_info_stage(core::EndpointEvent event, Instant now) {
  UsageContext ctx = context();
  return calls_.dtmf_info_stage(ctx, std::move(event), now);
}

Passed Agent::session_change_stage(core::EndpointEvent event, Instant now) {
  UsageContext ctx = context();
  return calls_.session_change_stage(ctx, std::move(event), now);
}

Passed Agent::on_call_request(core::EndpointEvent event, Instant now) {
  UsageContext ctx = context();
  return calls_.on_call_request(ctx, std::move(event), now);
}

}  // namespace tovrek::ua
