#pragma once
// The agent's lifecycle machine as far as its events name it.
#include <cstdint>

namespace tovrek::ua {

enum class LifecycleState : uint8_t { Running, Suspending, Recovering, InterfaceLost, ResolutionLost, GaveUp };
enum class RecoveryRung : uint8_t { Distrust, Reregister, WantTransport, WantAddress, GiveUp };
enum class RecoveryFailure : uint8_t { Unreachable, NoTransport, Unresolved };

}  // namespace tovrek::ua
