#pragma once
// The engine's side of one agent event with what it asked of the call's
// signalling sent: each reaction goes through the agent's commands in turn
// and its outcome is filed with the engine before the next. The Stack's
// drain and the tests that drive an engine and an agent of their own take
// the same steps here.
#include <vector>

#include "tovrek-base/time.hpp"
#include "tovrek-ua/event.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek/engine/call_reactions.hpp"

namespace tovrek::engine {
struct Engine;
}  // namespace tovrek::engine

namespace tovrek::ua {
class Agent;
}  // namespace tovrek::ua

namespace tovrek::stack {

// Sends and files every reaction in order, leaving the list empty.
void send_call_reactions(engine::Engine& engine, ua::Agent& agent, std::vector<engine::CallReaction>& reactions,
                         Instant now);
// Engine::handle_call_event with its reactions sent.
void handle_call_event(engine::Engine& engine, const ua::Event& event, ua::Agent& agent, Instant now);
// engine::take_agent_event with its reactions sent: false when the host is
// not to hear of the event.
bool take_agent_event(engine::Engine& engine, const ua::Event& event, ua::Agent& agent, Instant now);

}  // namespace tovrek::stack
