#pragma once
// Closes and failures of transports the host reported, kept in order until
// the next poll raises each as a "transport failed" event.
#include <cstdint>
#include <string>
#include <vector>

#include "tovrek-ffi/events/event_outbox.hpp"
#include "tovrek-ffi/include/tovrek.h"

namespace tovrek::ffi {

struct TransportFailureRecord {
  std::string detail;  // empty for none
  uint32_t tls = TOVREK_TLS_FAILURE_NONE;
  uint32_t error = TOVREK_TRANSPORT_ERROR_OTHER;
  uint32_t transport = TOVREK_TRANSPORT_MAIN;
  uint32_t protocol = 0;  // a TovrekTransport number, 0 when not known
};

// Appends one kind 53 event per record, in order, and empties the list;
// each entry owns its detail text.
void raise_transport_failures(std::vector<TransportFailureRecord>& records, TovrekHandle stack,
                              std::vector<OutboxEntry>& entries);

}  // namespace tovrek::ffi
