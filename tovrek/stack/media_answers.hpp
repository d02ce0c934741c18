#pragma once
// The answers to a received call with media the engine runs: the engine
// writes the early or final answer from the call's entry, the agent sends
// it, and only an answer the agent took is filed. An offer that cannot be
// served is refused with a 488 and files nothing. The Stack's answers on
// media and the tests that drive an engine and an agent of their own take
// the same steps here.
#include <optional>

#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-ua/event.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek/engine/call_media.hpp"
#include "tovrek/session/media_error.hpp"

namespace tovrek::engine {
struct Engine;
}  // namespace tovrek::engine

namespace tovrek::ua {
class Agent;
}  // namespace tovrek::ua

namespace tovrek::stack {

// The final answer, and the early answer (the call rings with it). Settings
// none: the defaults with the profile the call's entry keeps.
Result<void, session::MediaError> send_media_answer(engine::Engine& engine, ua::Agent& agent, ua::CallHandle call,
                                                    const SocketAddress& media,
                                                    std::optional<session::CallMediaSettings> settings, Instant now);
Result<void, session::MediaError> send_media_ring(engine::Engine& engine, ua::Agent& agent, ua::CallHandle call,
                                                  const SocketAddress& media,
                                                  std::optional<session::CallMediaSettings> settings, Instant now);

}  // namespace tovrek::stack
