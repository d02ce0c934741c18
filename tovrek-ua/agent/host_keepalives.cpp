// The agent's entries into the keep-alive usage.
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/keepalive/keepalive_usage.hpp"

namespace tovrek::ua {

void Agent::reschedule_keepalives(Instant now) {
  UsageContext ctx = context();
  keepalives_.reschedule(ctx, now);
}

void Agent::schedule_keepalive(AccountId account, std::optional<Instant> first, Duration interval) {
  keepalives_.schedule(account, first, interval);
}

}  // namespace tovrek::ua
