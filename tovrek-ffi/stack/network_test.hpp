#pragma once
// The stack's network tests (stack::NetworkTests) as the poll advances them,
// and the one "network test" event each ends with.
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

// Advances every running test at `now`; each that is over adds its event.
void run_network_tests(TovrekHandle handle, StackInner& s, Instant now, std::vector<OutboxEntry>& entries);

}  // namespace tovrek::ffi
