#include "tovrek-ua/probe/probe_commands.hpp"

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/probe/probe_usage.hpp"

namespace tovrek::ua {

Result<ProbeHandle, Error> ProbeCommands::probe_server(AccountId account, Instant now) {
  UsageContext ctx = context();
  return usage().probe_server(ctx, account, now);
}

}  // namespace tovrek::ua
