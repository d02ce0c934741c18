#pragma once
// The announcement an incoming call was matched to, and when.
#include "tovrek-base/time.hpp"
#include "tovrek-ua/announce/announcement.hpp"

namespace tovrek::ua {

struct AnnouncedMatch {
  Announcement announcement;
  Instant matched_at;
};

}  // namespace tovrek::ua
