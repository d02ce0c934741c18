#pragma once
// Every call's file recording ended while the stack is torn down.
namespace tovrek::engine {

struct Engine;

// Finishes each session's recording in call order; outcomes are dropped.
void stop_all_recordings(Engine& engine);

}  // namespace tovrek::engine
