#pragma once
// The calls' ICE and media timers the poll runs, and the earliest of their
// deadlines for the poll result.
#include <optional>

#include "tovrek-base/time.hpp"
#include "tovrek/engine/engine.hpp"

namespace tovrek::engine {

// The earliest deadline of the media sessions and of the ICE agents of calls
// without a session yet; none when nothing is scheduled.
std::optional<Instant> ice_next_timeout(Engine& engine);

}  // namespace tovrek::engine
