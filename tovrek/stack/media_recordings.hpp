#pragma once
// A call's recording to a recording server: the engine writes the recording
// session and what goes to the server, the agent sends it, and only what the
// agent took is filed; a refused INVITE leaves nothing behind. The Stack and
// the tests that drive an engine and an agent of their own take the same
// steps here.
#include <cstdint>

#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-ua/event.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek/engine/recording_server.hpp"
#include "tovrek/session/media_error.hpp"

namespace tovrek::engine {
struct Engine;
}  // namespace tovrek::engine

namespace tovrek::ua {
class Agent;
}  // namespace tovrek::ua

namespace tovrek::stack {

// Starts recording `call`: the recording's dialog.
Result<uint32_t, session::MediaError> send_recording_offer(engine::Engine& engine, ua::Agent& agent, uint32_t call,
                                                           engine::RecordConfig config, Instant now);
// Stops it: its copies stop and its dialog is hung up.
Result<void, session::MediaError> send_recording_stop(engine::Engine& engine, ua::Agent& agent, uint32_t call,
                                                      Instant now);
// What the recordings send for an agent event the engine took, each send's
// outcome filed before the next.
void send_recording_changes(engine::Engine& engine, ua::Agent& agent, const ua::Event& event, Instant now);

}  // namespace tovrek::stack
