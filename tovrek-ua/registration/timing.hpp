#pragma once
// When a granted binding is refreshed and how long a failed one waits.
#include <cstdint>
#include <optional>

#include "tovrek-base/time.hpp"

namespace tovrek::ua {

// max(1 s, max(E/2, min(E x 85/100, E - m))) in whole seconds; m is 30 s,
// or the registrar's push refresh lead when that is longer.
Duration refresh_after(Duration granted, std::optional<Duration> lead);

// The back-off after `failures` failures: d = min(30 s x 2^failures, 1800 s),
// a wait from d/2 to d chosen by `random`.
Duration backoff_delay(uint32_t failures, uint32_t random);

}  // namespace tovrek::ua
