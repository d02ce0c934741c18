// The pump's transfer stage, handed to the transfer usage. The host's
// transfer commands are the transfer commands' (transfer/transfer_commands.hpp).
#include <utility>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/transfer/transfer_usage.hpp"

namespace tovrek::ua {

Passed Agent::on_transfer_request(core::EndpointEvent event, Instant now) {
  UsageContext ctx = context();
  return transfers_.on_event(ctx, std::move(event), now);
}

}  // namespace tovrek::ua
