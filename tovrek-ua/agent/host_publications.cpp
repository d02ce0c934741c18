// The engine's quality report of an ended call, the ending call's
// quality-report hook and the pump's publication stage,
// handed to the publication usage.
#include <utility>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/publish/publication_usage.hpp"

namespace tovrek::ua {

Result<bool, Error> Agent::publish_quality_report(CallHandle call, const VqReport& report, Instant now) {
  UsageContext ctx = context();
  return publications_.publish_quality_report(ctx, call, report, now);
}

void Agent::keep_for_quality_report(CallHandle call) {
  UsageContext ctx = context();
  publications_.keep_for_quality_report(ctx, call);
}

Passed Agent::on_publication_event(core::EndpointEvent event, Instant now) {
  UsageContext ctx = context();
  return publications_.on_event(ctx, std::move(event), now);
}

}  // namespace tovrek::ua
