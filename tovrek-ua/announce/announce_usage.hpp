#pragma once
// Announced calls: a host that expects a caller names it, and learns which
// incoming call that was (CallAnnounced, just before the call's
// IncomingCall) or that none came in time (AnnouncedCallMissing, from the
// tick). Either may come first: an offered call is kept for the same wait
// and claimed by a later announcement. Where CallAnnounced goes in the event
// queue is the agent's to decide; this usage keeps the announcements and
// the arrivals they may claim.
#include <memory>
#include <optional>
#include <vector>

#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/uri.hpp"
#include "tovrek-ua/error.hpp"
#include "tovrek-ua/event.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/agent/table.hpp"
#include "tovrek-ua/agent/usage.hpp"
#include "tovrek-ua/announce/announced_calls.hpp"
#include "tovrek-ua/announce/announcement.hpp"

namespace tovrek::ua {

struct AnnouncedMatch;

class AnnounceUsage : public AnnouncedCalls {
 public:
  struct State;

  AnnounceUsage();
  AnnounceUsage(AnnounceUsage&&) noexcept;
  AnnounceUsage& operator=(AnnounceUsage&&) noexcept;
  ~AnnounceUsage();

  // Rebuilds the arrivals' table under the key the agent drew at its place.
  void rekey(const KeyedHash& matches);

  // How long an announcement waits for its call, and an offered call for
  // its announcement.
  Duration wait() const;

  // The host's commands are the announce commands' (announce_commands.hpp).
  // Kept as made, for tests that set one up at a given instant.
  void add(Announcement announcement);

  // An IncomingCall queued since the last match, noted for a later
  // announcement; the earliest announcement it answers, taken from the
  // waiting ones. Nothing for a call noted before.
  std::optional<Announcement> note_arrival(UsageContext& ctx, const event::IncomingCall& incoming, Instant now);

  Passed on_event(UsageContext&, core::EndpointEvent event, Instant) { return event; }
  // The call ended: its note goes at the next tick.
  void call_ended(CallHandle call);
  // Announcements whose wait ended are reported missing; notes of calls
  // gone or past their wait are dropped (the agent hears of it, since one
  // may be of an arrival still queued). Only those notes are looked at.
  void handle_timeout(UsageContext& ctx, Instant now);
  std::optional<Instant> next_deadline() const;
  void retry_deferred_requests(UsageContext&, Instant) {}
  void sweep(UsageContext&, Instant) {}

  bool contains(AnnouncementId id) const;
  // Awaited, oldest first.
  const std::vector<Announcement>& waiting() const;
  const Table<CallHandle, AnnouncedMatch>& arrivals() const;

 private:
  friend class AnnounceCommands;

  std::unique_ptr<State> state_;
};

}  // namespace tovrek::ua
