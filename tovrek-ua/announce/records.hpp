#pragma once
// The announce usage's own state: the announcements still awaited and the
// incoming calls recently offered that a later announcement may claim.
#include <set>
#include <utility>
#include <vector>

#include "tovrek-base/time.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/agent/table.hpp"
#include "tovrek-ua/announce/announce_usage.hpp"
#include "tovrek-ua/announce/announcement.hpp"
#include "tovrek-ua/announce/match.hpp"

namespace tovrek::ua {

struct AnnounceUsage::State {
  Duration wait = Duration::from_secs(20);
  std::vector<Announcement> announcements;  // awaited, oldest first
  Table<CallHandle, AnnouncedMatch> matches;
  // The same calls by when they came, so the tick looks only at those past
  // their wait; the call beside the instant finds one note of a burst that
  // came at the same instant without reading the others.
  std::set<std::pair<Instant, CallHandle>> by_arrival;
  // Noted calls that ended since the tick last ran, for it to drop.
  std::vector<CallHandle> ended;
};

}  // namespace tovrek::ua
