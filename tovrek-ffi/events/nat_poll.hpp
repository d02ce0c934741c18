#pragma once
// What the NAT side learnt, as the events the host must learn: NAT
// mappings, STUN servers, and TURN connections to open or close (a relay's
// outcome is poll_event_builders' nat_relay_event).
#include "tovrek-ffi/events/event_outbox.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek/stack/event.hpp"

namespace tovrek::ffi {

// A mapping's event, or a STUN server's when the server list changed.
OutboxEntry nat_report_entry(TovrekHandle handle, const stack::NatReport& report);
OutboxEntry turn_stream_entry(TovrekHandle handle, const stack::TurnStream& stream);

}  // namespace tovrek::ffi
