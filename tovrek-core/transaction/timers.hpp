#pragma once
// The timer bases every transaction copies at creation, and the armed timers
// of one transaction: an instant per timer, absent when the timer is not
// armed.
#include <array>
#include <cstddef>
#include <optional>

#include "tovrek-base/time.hpp"

namespace tovrek::core {

// RFC 3261 timer bases; T2 and T4 act only on unreliable transports.
struct Timers {
  Duration t1 = Duration::from_millis(500);
  Duration t2 = Duration::from_secs(4);
  Duration t4 = Duration::from_secs(5);
  bool operator==(const Timers&) const = default;
};

// `Slot` names the timers, in tie-breaking order: an enumeration whose
// values are the positions 0 to N - 1.
template <class Slot, size_t N>
struct ArmedTimers {
  std::array<std::optional<Instant>, N> at{};

  std::optional<Instant>& operator[](Slot slot) { return at[static_cast<size_t>(slot)]; }
  const std::optional<Instant>& operator[](Slot slot) const { return at[static_cast<size_t>(slot)]; }

  std::optional<Instant> earliest() const {
    std::optional<Instant> best;
    for (const auto& t : at)
      if (t && (!best || *t < *best)) best = t;
    return best;
  }

  // The earliest armed timer when it is due at `now`; ties go to the one
  // listed first.
  std::optional<Slot> due(Instant now) const {
    std::optional<size_t> which;
    for (size_t i = 0; i < N; ++i)
      if (at[i] && (!which || *at[i] < *at[*which])) which = i;
    if (!which || *at[*which] > now) return std::nullopt;
    return static_cast<Slot>(*which);
  }

  void clear() { at = {}; }
};

}  // namespace tovrek::core
