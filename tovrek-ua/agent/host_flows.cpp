// The agent's entries into the flow usage.
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/flow/flow_usage.hpp"

namespace tovrek::ua {

FlowCheck Agent::check_flow(AccountId account, Instant now) {
  UsageContext ctx = context();
  return connection_flows_.check(ctx, account, now);
}

}  // namespace tovrek::ua
