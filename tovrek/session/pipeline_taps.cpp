#include "tovrek/session/pipeline_taps.hpp"

namespace tovrek::engine {

// A session has no detectors and no recorder yet.
void analyse_received(MediaSession&, std::span<const int16_t>) {}
void record_received(MediaSession&, std::span<const int16_t>) {}
void record_sent(MediaSession&, std::span<const int16_t>) {}

}  // namespace tovrek::engine
