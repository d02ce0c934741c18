#pragma once
// The spread of keep-alive sends, so accounts behind one NAT do not beat
// in step.
#include "tovrek-base/time.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"

namespace tovrek::ua {

// `interval` scaled by a fresh random whole percentage from 80 to 100.
Duration jitter_80_100(core::Endpoint& endpoint, Duration interval);

}  // namespace tovrek::ua
