// The pump's MESSAGE stage, handed to the MESSAGE usage.
#include <utility>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/message/message_usage.hpp"

namespace tovrek::ua {

Passed Agent::message_stage(core::EndpointEvent event, Instant now) {
  UsageContext ctx = context();
  return messages_.on_event(ctx, std::move(event), now);
}

}  // namespace tovrek::ua
