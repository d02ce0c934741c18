#include "tovrek-ua/probe/probe_commands.hpp"

#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {

ProbeCommands Agent::probe_commands() { return ProbeCommands(probes(), context()); }

Result<ProbeHandle, Error> ProbeCommands::probe_server(AccountId account, Instant now) {
  return usage().probe_server(ctx(), account, now);
}

}  // namespace tovrek::ua
