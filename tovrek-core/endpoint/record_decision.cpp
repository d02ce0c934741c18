#include "tovrek-core/endpoint/record_decision.hpp"

namespace tovrek::core {

void record_decision(Endpoint& endpoint, const RawMessageView& message, DecisionReason reason, Instant now) {
  // The log is a member of a mutable endpoint; only its accessor is const.
  const_cast<DecisionLog&>(endpoint.decisions()).record_received(message, reason, now);
}

}  // namespace tovrek::core
