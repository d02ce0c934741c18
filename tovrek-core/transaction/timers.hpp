#pragma once
// The armed timers of one transaction: an instant per timer, absent when the
// timer is not armed. The timer pass and Endpoint::next_deadline read them.
#include <array>
#include <cstddef>
#include <optional>

#include "tovrek-base/time.hpp"

namespace tovrek::core {

template <size_t N>
struct ArmedTimers {
  std::array<std::optional<Instant>, N> at{};

  std::optional<Instant> earliest() const {
    std::optional<Instant> best;
    for (const auto& t : at)
      if (t && (!best || *t < *best)) best = t;
    return best;
  }
};

}  // namespace tovrek::core
