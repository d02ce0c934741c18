#pragma once
// What a dropped event left waiting for the host. A call or transfer the
// host never heard of would wait for an answer that cannot come, holding
// its slot for good; it is refused at once instead, for the far end to try
// again.
#include <vector>

#include "tovrek-base/time.hpp"
#include "tovrek-ffi/events/event_outbox.hpp"
#include "tovrek-ffi/handle/api_stack.hpp"

namespace tovrek::ffi {

// Refuses what the dropped entries wait on, with the stack mutex held;
// true when anything was refused (its response is due to go out now).
bool refuse_unheard_requests(StackInner& inner, const std::vector<OutboxEntry>& dropped, Instant now);

}  // namespace tovrek::ffi
