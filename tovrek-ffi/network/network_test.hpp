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
#include "tovrek/stack/event.hpp"
#include "tovrek/stack/network_tests.hpp"

namespace tovrek::ffi {

struct StackInner;

// The event of a network test the stack's round finished; the handles the
// test was started with are let go.
OutboxEntry network_test_entry(TovrekHandle handle, StackInner& s, const stack::FinishedNetworkTest& done);

}  // namespace tovrek::ffi
