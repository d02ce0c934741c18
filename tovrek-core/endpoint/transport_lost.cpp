// A transport that closed, failed, broke its framing or stopped answering
// keep-alives takes with it everything that depended on it.
#include "tovrek-core/endpoint/endpoint.hpp"

namespace tovrek::core {

void Endpoint::transport_lost(TransportId id) {
  if (auto record = remove_transport(id)) {
    Decision d(DecisionReason::TransportLost);
    d.address = record->remote.value_or(record->local);
    d.protocol = record->kind;
    decisions_.record(std::nullopt, std::move(d));
  }
}

}  // namespace tovrek::core
