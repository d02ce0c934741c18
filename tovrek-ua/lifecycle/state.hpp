#pragma once
// The agent's lifecycle machine as far as its events name it.
#include <cstdint>

namespace tovrek::ua {

enum class LifecycleState : uint8_t { Running, Suspending, Recovering, InterfaceLost, ResolutionLost, GaveUp };
enum class RecoveryRung : uint8_t { Distrust, Reregister, WantTransport, WantAddress, GiveUp };
enum class RecoveryFailure : uint8_t { Unreachable, NoTransport, Unresolved };

// What the host's news about the machine amounts to; each fixes a ladder
// and the state entered. The numbering is what network_changed returns.
enum class LifecycleSignal : uint8_t {
  PathUnchanged, PathRestored, HostResumed, AddressChanged, ResolutionLost, InterfaceLost,
};

}  // namespace tovrek::ua
