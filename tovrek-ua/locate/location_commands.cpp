/*
 * Passes the host's lookup answer to the locate usage and, only if the locator took it, tells the
 * recovery that addresses arrived and then finishes the command; an ignored answer succeeds
 * without either step.
 */
#include "tovrek-ua/locate/location_commands.hpp"

#include <utility>

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/locate/locate_usage.hpp"
#include "tovrek-ua/lifecycle/recovery_notes.hpp"

namespace tovrek::ua {

Result<void, Error> LocationCommands::looked_up(AccountId account, std::string_view name, const core::DnsAnswer& answer,
                                                Instant now) {
  UsageContext ctx = context();
  auto taken = usage().looked_up(ctx, account, name, answer, now);
  if (!taken) return make_unexpected(std::move(taken.error()));
  if (!*taken) return {};
  ctx.recovery_notes().addresses_arrived(ctx, now);
  after_command(now);
  return {};
}

}  // namespace tovrek::ua
