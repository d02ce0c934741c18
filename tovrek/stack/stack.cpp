/*
 * Builds the stack around its agent and engine, then pairs two views of time: handle_timeout runs
 * what is due, and next_deadline tells the host when to poll again.
 */
#include "tovrek/stack/stack.hpp"

#include <utility>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek/engine/deadlines.hpp"
#include "tovrek/engine/engine.hpp"

namespace tovrek::stack {

// The held pointers must stay declared before the references in the class, since members
// initialise in declaration order and the references dereference them.
Stack::Stack(ua::Agent agent, StackConfig config)
    : held_agent_(std::make_unique<ua::Agent>(std::move(agent))),
      held_engine_(std::make_unique<engine::Engine>(std::move(config.media), config.media_seed)),
      agent_(*held_agent_),
      engine_(*held_engine_) {
  engine_.set_log(std::move(config.log));
  engine_.rtp_ports.range = config.rtp_ports;
  engine_.call_defaults = config.call_defaults;
  transports_.emplace(kMainTransport, config.transport);
  own_address_ = config.bind_address;
}

Stack::~Stack() = default;

bool Stack::start() {
  if (started_) return false;
  started_ = true;
  return true;
}

void Stack::handle_timeout(Instant now) {
  agent_.handle_timeout(now);
  if (nat_) nat_->handle_timeout(engine_.network, now);
  // Only the due sessions and agents run.
  if (auto due = engine_.next_deadline(); due && *due <= now) engine_.handle_timeout(now);
}

std::optional<Instant> Stack::next_deadline() const {
  std::optional<Instant> deadline = agent_.next_deadline();
  if (nat_) deadline = engine::earlier_deadline(deadline, nat_->next_deadline(engine_.network));
  // Counted here although handle_timeout does not advance the tests; step_network_tests does that
  // within the poll, so without this a waiting test could miss its deadline.
  deadline = engine::earlier_deadline(deadline, network_tests_.next_deadline());
  return engine::earlier_deadline(deadline, engine_.next_deadline());
}

}  // namespace tovrek::stack
