#pragma once
// A decision a user agent takes about a message the endpoint handed it
// (a registrar's part it would not trust, say), filed in the endpoint's
// own decision log beside the endpoint's decisions.
#include "tovrek-base/time.hpp"
#include "tovrek-core/diag/record.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"

namespace tovrek::core {

void record_decision(Endpoint& endpoint, const RawMessageView& message, DecisionReason reason, Instant now);

}  // namespace tovrek::core
