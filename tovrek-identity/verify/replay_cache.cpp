#include "tovrek-identity/verify/replay_cache.hpp"

#include <algorithm>

#include "tovrek-base/saturating.hpp"

namespace tovrek::identity {

bool ReplayEntry::same_passport(const ReplayEntry& other) const {
  return iat == other.iat && signature == other.signature && orig == other.orig && dest_tn == other.dest_tn &&
         dest_uri == other.dest_uri;
}

Result<void, VerifyError> ReplayCache::admit(ReplayEntry entry, uint64_t freshness_seconds, uint64_t now) {
  std::erase_if(entries_, [&](const ReplayEntry& e) { return saturating_add<uint64_t>(e.iat, freshness_seconds) < now; });

  // The same PASSporT in another copy of the same request (same key text,
  // another number) is no replay; any other remembered copy is.
  const auto another_copy_of_this_request = [&](const ReplayEntry& cached) {
    return entry.request_key && cached.request_key && cached.request_key->text == entry.request_key->text &&
           cached.request_key->number != entry.request_key->number;
  };
  const bool replayed = std::any_of(entries_.begin(), entries_.end(), [&](const ReplayEntry& cached) {
    return cached.same_passport(entry) && !another_copy_of_this_request(cached);
  });
  if (replayed) return make_unexpected(VerifyError::stale({StalenessKind::Replayed, entry.iat, 0, now}));

  if (entries_.size() >= bound_) entries_.pop_front();
  entries_.push_back(std::move(entry));
  return {};
}

}  // namespace tovrek::identity
