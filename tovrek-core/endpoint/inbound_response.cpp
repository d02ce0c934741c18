// Received responses, matched to the client transaction they answer.
#include "tovrek-core/endpoint/endpoint.hpp"

namespace tovrek::core {

void Endpoint::handle_inbound_response(const RawMessageView&, TransportId, Transport, const SocketAddress&, Instant) {}

}  // namespace tovrek::core
