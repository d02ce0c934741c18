#pragma once
// What caller verification and signing rely on: the trust anchors with the
// verification settings handed in with them, and the wall clock.
#include <cstdint>
#include <limits>
#include <vector>

#include "tovrek-base/time.hpp"
#include "tovrek-identity/chain/trust_anchor.hpp"

namespace tovrek::ua {

struct StirTrust {
  std::vector<identity::TrustAnchor> anchors;  // empty: nothing verifies
  Duration certificate_wait = Duration::from_secs(4);
  uint64_t freshness_seconds = 60;
  uint64_t replay_bound = 1024;
  bool accept_service_provider_codes = false;
};

// The Unix time at one monotonic instant; later instants read it forward by
// the whole seconds elapsed.
struct WallClock {
  Instant at;
  uint64_t unix_seconds = 0;

  uint64_t unix_at(Instant now) const {
    uint64_t elapsed = now > at ? (now - at).secs() : 0;
    uint64_t max = std::numeric_limits<uint64_t>::max();
    return elapsed > max - unix_seconds ? max : unix_seconds + elapsed;
  }
};

}  // namespace tovrek::ua
