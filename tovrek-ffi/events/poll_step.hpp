#pragma once
// The work of one poll under the stack mutex: timers, the events the stack
// has to tell, and when it is next due. The events are appended to the
// caller's list; nothing here calls the host.
#include <vector>

#include "tovrek-base/time.hpp"
#include "tovrek-ffi/events/event_outbox.hpp"
#include "tovrek-ffi/handle/api_stack.hpp"

namespace tovrek::ffi {

// Fills `result` (size 48, nothing delivered yet) and appends this poll's
// events in their fixed order.
void run_poll_step(TovrekPollResult& result, TovrekHandle handle, ApiStack& stack, Instant now,
                   std::vector<OutboxEntry>& entries);

// Milliseconds from `now` to `deadline`, rounded up; 0 once it has passed.
uint64_t millis_until(Instant now, Instant deadline);

}  // namespace tovrek::ffi
