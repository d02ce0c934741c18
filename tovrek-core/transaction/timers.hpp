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

  // The position of the earliest armed timer when it is due at `now`; ties
  // go to the lower position.
  std::optional<size_t> due(Instant now) const {
    std::optional<size_t> which;
    for (size_t i = 0; i < N; ++i)
      if (at[i] && (!which || *at[i] < *at[*which])) which = i;
    if (which && *at[*which] > now) return std::nullopt;
    return which;
  }

  void clear() { at = {}; }
};

}  // namespace tovrek::core
