#include "tovrek-ua/keepalive/keepalive_commands.hpp"

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/keepalive/keepalive_usage.hpp"

namespace tovrek::ua {

Result<void, Error> KeepaliveCommands::set_registrar_keepalive(std::optional<Duration> interval, Instant now) {
  UsageContext ctx = context();
  return usage().set_registrar_interval(ctx, interval, now);
}

}  // namespace tovrek::ua
