#pragma once
// What a host command into one usage is handed: that usage and the agent
// it belongs to. A usage's command surface derives from this; the agent
// builds one for each command and the caller drops it at once, so nothing
// keeps it. The view's own sources build the usage context its command
// body works with, so this header needs neither the agent nor the context.
// A command that leaves work for the pump (it sent, or queued an event)
// ends with the agent's after-command step, once its result is made. The
// step is a call the command makes, never the view's destructor: what the
// pump throws must reach the caller's frame, and a destructor would end
// the process instead.
#include "tovrek-base/time.hpp"

namespace tovrek::ua {

class Agent;
class UsageContext;

// The part every view shares, whatever its usage.
class AgentCommand {
 public:
  explicit AgentCommand(Agent& agent) : agent_(agent) {}
  AgentCommand(const AgentCommand&) = delete;
  AgentCommand& operator=(const AgentCommand&) = delete;

 protected:
  Agent& agent() { return agent_; }
  const Agent& agent() const { return agent_; }
  // The context a command body hands to the usage calls it makes.
  UsageContext context();
  // The after-command step: the pump runs at `now`, to completion.
  void after_command(Instant now);

 private:
  Agent& agent_;
};

template <class Usage>
class CommandView : public AgentCommand {
 public:
  CommandView(Usage& usage, Agent& agent) : AgentCommand(agent), usage_(usage) {}

 protected:
  Usage& usage() { return usage_; }
  const Usage& usage() const { return usage_; }

 private:
  Usage& usage_;
};

}  // namespace tovrek::ua
