#pragma once
// The NAT side's share of one poll: the events the host must learn (NAT
// mappings, STUN servers, relays, TURN connections to open or close).
#include <optional>
#include <vector>

#include "tovrek-base/time.hpp"
#include "tovrek-ffi/events/event_outbox.hpp"
#include "tovrek-ffi/include/tovrek.h"

namespace tovrek::ffi {

struct StackInner;

void raise_nat_events(TovrekHandle handle, StackInner& s, Instant now, std::vector<OutboxEntry>& entries);

}  // namespace tovrek::ffi
