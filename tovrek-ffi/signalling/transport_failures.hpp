#pragma once
// A close or failure of a transport the host reported, as the "transport
// failed" event the poll raises for it.
#include <cstdint>

#include "tovrek-ffi/events/event_outbox.hpp"
#include "tovrek-ffi/include/tovrek.h"
#include "tovrek/stack/transport_failures.hpp"

namespace tovrek::ffi {

// One kind 53 event; the entry owns its detail text.
OutboxEntry transport_failed_entry(TovrekHandle stack, stack::TransportFailureRecord record);

}  // namespace tovrek::ffi
