#include "tovrek-ua/agent/command_view.hpp"

#include "tovrek-ua/agent/usage_context.hpp"

namespace tovrek::ua {

UsageContext AgentCommand::context() { return UsageContext{agent_}; }

void AgentCommand::after_command(Instant now) { context().pump(now); }

}  // namespace tovrek::ua
