#pragma once
// A call the application announced before its INVITE arrived.
#include <optional>

#include "tovrek-base/time.hpp"
#include "tovrek-core/uri.hpp"
#include "tovrek-ua/ids.hpp"

namespace tovrek::ua {

struct Announcement {
  AnnouncementId id = 0;
  AccountId account = 0;
  core::Uri caller;
  Instant at;  // when it was announced; the wait for its INVITE runs from here
};

// The new announcement's id, and the call when one from that caller had
// already come to the account.
struct Announced {
  AnnouncementId announcement = 0;
  std::optional<CallHandle> call;
};

}  // namespace tovrek::ua
