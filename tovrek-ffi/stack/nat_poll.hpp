#pragma once
// The NAT side of one poll: the mappings' and relays' timers with the
// routing of what they queued, then the events the host must learn (NAT
// mappings, STUN servers, relays, TURN connections to open or close).
#include <optional>
#include <vector>

#include "tovrek-base/time.hpp"
#include "tovrek-ffi/events/event_outbox.hpp"
#include "tovrek-ffi/include/tovrek.h"

namespace tovrek::ffi {

struct StackInner;

void run_nat_timers(StackInner& s, Instant now);
void raise_nat_events(TovrekHandle handle, StackInner& s, Instant now, std::vector<OutboxEntry>& entries);
// The mappings' and relays' earliest deadline; none without the NAT side.
std::optional<Instant> nat_due(const StackInner& s);

}  // namespace tovrek::ffi
