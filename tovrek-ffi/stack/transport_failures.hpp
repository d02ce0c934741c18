#pragma once
// Closes and failures of transports the host reported, kept in order until
// the next poll raises each as a "transport failed" event.
#include <cstdint>
#include <vector>

#include "tovrek-ffi/events/event_outbox.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek/stack/transport_failures.hpp"

namespace tovrek::ffi {

// Appends one kind 53 event per record, in order, and empties the list;
// each entry owns its detail text.
void raise_transport_failures(std::vector<stack::TransportFailureRecord>& records, TovrekHandle stack,
                              std::vector<OutboxEntry>& entries);

}  // namespace tovrek::ffi
