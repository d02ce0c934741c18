#pragma once
// The steps every re-offer of an established call ends with.
#include <cstdint>

#include "tovrek-core/sdp/model.hpp"

namespace tovrek::engine {

// A section with a fingerprint offers actpass again (the answer fixes the
// role); the offer is then ready for the agent.
void reoffer_setups(core::sdp::SessionDescription& offer);

}  // namespace tovrek::engine
