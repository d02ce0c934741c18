#pragma once
// Every call's file recording ended while the stack is torn down.
namespace tovrek::engine {
struct Engine;
}  // namespace tovrek::engine

namespace tovrek::record {

// Finishes each session's recording in call order; outcomes are dropped.
void stop_all_recordings(engine::Engine& engine);

}  // namespace tovrek::record
