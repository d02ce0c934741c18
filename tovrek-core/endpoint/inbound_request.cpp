// Received requests. The server side (server transactions, dialogs from
// requests, stateless answers) takes them from here; until it does, a
// request that parsed is left unanswered.
#include "tovrek-core/endpoint/endpoint.hpp"

namespace tovrek::core {

void Endpoint::handle_inbound_request(const RawMessageView&, const Hop&, Instant) {}

}  // namespace tovrek::core
