#pragma once
// An incoming call recently offered to the host, kept for a while so that
// an announcement made after its INVITE can still claim it.
#include <optional>

#include "tovrek-base/time.hpp"
#include "tovrek-core/uri.hpp"
#include "tovrek-ua/ids.hpp"

namespace tovrek::ua {

struct AnnouncedMatch {
  std::optional<AccountId> account;
  // The INVITE's From URI; none when it did not read, or when the INVITE
  // did not come from the account's server (anyone can write a From).
  std::optional<core::Uri> caller;
  Instant arrived;
  bool claimed = false;  // an announcement took it
};

}  // namespace tovrek::ua
