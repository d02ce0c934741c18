#pragma once
// The poll's step for the stack's local conferences: each conference's queued
// changes become "local conference changed" events, in creation order of the
// conferences and queue order within each.
#include <vector>

#include "tovrek-ffi/events/event_outbox.hpp"
#include "tovrek-ffi/handle/api_stack.hpp"

namespace tovrek::ffi {

// Under the stack mutex; takes each conference's mutex in turn.
void raise_local_conference_events(TovrekHandle stack, StackInner& inner, std::vector<OutboxEntry>& entries);

}  // namespace tovrek::ffi
