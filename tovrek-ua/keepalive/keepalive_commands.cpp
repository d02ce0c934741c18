/*
 * Replaces the registrar keep-alive interval: a refused value changes nothing, an accepted one
 * discards the stored schedules before rescheduling.
 */
#include "tovrek-ua/keepalive/keepalive_commands.hpp"

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/keepalive/keepalive_usage.hpp"

namespace tovrek::ua {
namespace {

constexpr Duration kShortestKeepalive = Duration::from_secs(1);
constexpr Duration kLongestKeepalive = Duration::from_secs(120);

}  // namespace

Result<void, Error> KeepaliveCommands::set_registrar_keepalive(std::optional<Duration> interval, Instant now) {
  // Both bounds are accepted: 120 s passes, 121 s is refused.
  if (interval && (*interval < kShortestKeepalive || kLongestKeepalive < *interval))
    return make_unexpected(Error(error::InvalidKeepalive{*interval}));
  KeepaliveUsage& keepalives = usage();
  keepalives.registrar_interval_ = interval;
  // Timers are disarmed while the map still lists their accounts.
  for (const auto& [id, every] : keepalives.intervals_) keepalives.due_.disarm(id);
  // KeepaliveUsage::update skips accounts whose stored interval is unchanged.
  keepalives.intervals_.clear();
  UsageContext ctx = context();
  keepalives.reschedule(ctx, now);
  return {};
}

}  // namespace tovrek::ua
