#pragma once
// The stack's network tests as the host starts them, and the one "network
// test" event each ends with once the stack's step has finished it.
#include <cstdint>
#include <optional>
#include <vector>

#include "tovrek-base/net.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-ffi/events/event_outbox.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek/engine/network_test.hpp"
#include "tovrek/stack/network_tests.hpp"

namespace tovrek::ffi {

struct StackInner;

// The stack's step of its network tests at `now`; each test it finished
// adds its event, in the order they started.
void run_network_tests(TovrekHandle handle, StackInner& s, Instant now, std::vector<OutboxEntry>& entries);

}  // namespace tovrek::ffi
