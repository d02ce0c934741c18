#pragma once
// The step every re-offer of an established call ends with.
#include <cstdint>

#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/sdp/model.hpp"
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek/session/media_error.hpp"

namespace tovrek::engine {

// The version after the call's last one, saturating.
uint64_t reoffer_version(uint64_t last);

// A section with a fingerprint offers actpass again (the answer fixes the
// role); the text goes to the agent, whose refusal comes back as Signalling.
Result<void, MediaError> send_reoffer(ua::Agent& agent, uint32_t call, core::sdp::SessionDescription& offer,
                                      Instant now);

}  // namespace tovrek::engine
