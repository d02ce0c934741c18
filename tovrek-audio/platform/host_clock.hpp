#pragma once
// The monotonic clock and sleep the device code uses for its bounded waits (callbacks
// leaving a gate, a voice-processing unit being released). On the real platform they are
// the system's; the simulated system can replace them with a virtual clock so that
// tests of two-second waits take no real time.
#include "tovrek-base/time.hpp"

namespace tovrek::audio::platform {

Instant host_now();
void host_sleep(Duration d);

}  // namespace tovrek::audio::platform
