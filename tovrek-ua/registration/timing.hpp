#pragma once
// When a granted binding is refreshed and how long a failed one waits.
#include <cstdint>
#include <optional>
#include <string_view>

#include "tovrek-base/time.hpp"

namespace tovrek::ua {

// max(1 s, max(E/2, min(E x 85/100, E - m))) in whole seconds; m is 30 s,
// or the registrar's push refresh lead when that is longer.
Duration refresh_after(Duration granted, std::optional<Duration> lead);

// The back-off after `failures` failures: d = min(30 s x 2^failures, 1800 s),
// a wait from d/2 to d chosen by `random`.
Duration backoff_delay(uint32_t failures, uint32_t random);

// The first eight hexadecimal digits of a random token as a number: the
// `random` of a back-off.
uint32_t hex_prefix_value(std::string_view token);

}  // namespace tovrek::ua
