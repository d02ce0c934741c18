#pragma once
// A call the application announced before its INVITE arrived.
#include "tovrek-base/time.hpp"
#include "tovrek-core/uri.hpp"
#include "tovrek-ua/agent/ids.hpp"

namespace tovrek::ua {

struct Announcement {
  AnnouncementId id = 0;
  AccountId account = 0;
  core::Uri caller;
  Instant at;  // when it was announced; the wait for its INVITE runs from here
};

}  // namespace tovrek::ua
