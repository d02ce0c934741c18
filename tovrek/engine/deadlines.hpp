#pragma once
// Combining optional deadlines: absent means nothing scheduled.
#include <optional>

#include "tovrek-base/time.hpp"

namespace tovrek::engine {

// The earlier of two deadlines; `a` on a tie.
inline std::optional<Instant> earlier_deadline(std::optional<Instant> a, std::optional<Instant> b) {
  if (!a) return b;
  if (!b) return a;
  return *b < *a ? b : a;
}

}  // namespace tovrek::engine
