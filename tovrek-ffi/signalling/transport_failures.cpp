/*
 * Copies a transport failure record into a host event and ties its detail text to the outbox entry
 * that carries the event.
 */
#include "tovrek-ffi/signalling/transport_failures.hpp"

#include <memory>
#include <string>
#include <utility>

namespace tovrek::ffi {

OutboxEntry transport_failed_entry(TovrekHandle stack, stack::TransportFailureRecord record) {
  OutboxEntry entry;
  entry.event.size = sizeof(TovrekEvent);
  entry.event.stack = stack;
  entry.event.kind = TOVREK_EVENT_KIND_TRANSPORT_FAILED;
  TovrekTransportFailedEvent& failed = entry.event.payload.transport_failed;
  failed.transport = record.transport;
  failed.protocol = record.protocol;
  failed.error = record.error;
  failed.tls = record.tls;
  if (!record.detail.empty()) {
    // Held behind a shared pointer: the entry moves, the text does not.
    auto detail = std::make_shared<const std::string>(std::move(record.detail));
    // The pointer and length are taken before detail is moved into records[0], since the
    // moved-from pointer is null afterwards.
    failed.detail = detail->data();
    failed.detail_len = detail->size();
    entry.records[0] = std::move(detail);
  }
  return entry;
}

}  // namespace tovrek::ffi
