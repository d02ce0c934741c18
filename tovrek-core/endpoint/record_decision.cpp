#include "tovrek-core/endpoint/endpoint.hpp"

namespace tovrek::core {

void Endpoint::record_decision(const RawMessageView& message, DecisionReason reason, Instant now) {
  decisions_.record_received(message, reason, now);
}

}  // namespace tovrek::core
