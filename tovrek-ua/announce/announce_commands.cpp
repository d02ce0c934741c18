// The host's announced-call commands, run on the announce usage.
#include "tovrek-ua/announce/announce_commands.hpp"

#include <utility>
#include <vector>

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/announce/announce_usage.hpp"
#include "tovrek-ua/announce/caller.hpp"
#include "tovrek-ua/announce/records.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/registration/binding_refresh.hpp"

namespace tovrek::ua {

Result<Announced, Error> AnnounceCommands::announce(AccountId account, const core::Uri& caller, Instant now) {
  UsageContext ctx = context();
  AnnounceUsage::State& s = *usage().state_;
  if (!ctx.account(account)) return make_unexpected(Error(error::NoSuchAccount{}));
  // Kept beyond the host's call: the URI owns its text.
  auto owned = core::Uri::parse(caller.text());
  const core::Uri expected = owned ? *owned : caller;

  const CallUsage& calls = ctx.calls();
  std::optional<CallHandle> winner;
  for (const auto& [call, arrival] : s.matches) {
    if (arrival.claimed || arrival.account != account || !arrival.caller || arrival.arrived + s.wait < now ||
        !calls.contains(call) || !uri_matches(expected, *arrival.caller))
      continue;
    // The earliest; of calls offered together, the older id.
    const AnnouncedMatch* best = winner ? &s.matches.at(*winner) : nullptr;
    if (!best || arrival.arrived < best->arrived || (!(best->arrived < arrival.arrived) && call < *winner)) winner = call;
  }

  const AnnouncementId id = ctx.next_announcement_id();
  Announcement made{id, account, expected, now};
  if (winner) {
    s.matches.at(*winner).claimed = true;
    ctx.announce_before_incoming(*winner, made);
  } else {
    s.announcements.push_back(std::move(made));
  }
  // So that the awaited INVITE can reach this end; an account without a
  // registrar has nothing to refresh.
  (void)ctx.binding_refresh().refresh_binding(ctx, account, now);
  return Announced{id, winner};
}

bool AnnounceCommands::forget_announcement(AnnouncementId id) {
  return std::erase_if(usage().state_->announcements, [&](const Announcement& a) { return a.id == id; }) > 0;
}

}  // namespace tovrek::ua
