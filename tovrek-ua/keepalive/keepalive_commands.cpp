#include "tovrek-ua/keepalive/keepalive_commands.hpp"

#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {

KeepaliveCommands Agent::keepalive_commands() { return KeepaliveCommands(keepalives(), context()); }

Result<void, Error> KeepaliveCommands::set_registrar_keepalive(std::optional<Duration> interval, Instant now) {
  return usage().set_registrar_interval(ctx(), interval, now);
}

}  // namespace tovrek::ua
