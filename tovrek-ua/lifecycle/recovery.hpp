#pragma once
// Where a recovery ladder stands: the rungs of the signal that started it,
// the next one to run, and what the want rungs are waiting for.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "tovrek-base/time.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/lifecycle/state.hpp"

namespace tovrek::ua {

struct Recovery {
  std::span<const RecoveryRung> ladder;  // empty: no ladder runs
  size_t position = 0;                   // of the next rung
  bool want_answered = false;            // a rebind or fresh addresses answered a want rung
  std::vector<AccountId> address_waits;  // accounts whose location the address rung awaits
  bool address_arrived = false;          // one of them was located

  // The rung that ran last; none before the first.
  std::optional<RecoveryRung> last_rung() const {
    if (position == 0 || position > ladder.size()) return std::nullopt;
    return ladder[position - 1];
  }
  bool waiting_on_want() const {
    auto last = last_rung();
    return last == RecoveryRung::WantTransport || last == RecoveryRung::WantAddress;
  }
  void restart(std::span<const RecoveryRung> rungs) {
    ladder = rungs;
    position = 0;
    want_answered = false;
  }
};

// The rungs a signal runs, in order; empty for PathUnchanged.
std::span<const RecoveryRung> recovery_ladder(LifecycleSignal signal);
LifecycleState signal_state(LifecycleSignal signal);

// A delay between half of `interval` and all of it, both included, picked
// by `random`; zero for a zero interval.
Duration recovery_delay(Duration interval, uint32_t random);

}  // namespace tovrek::ua
