#include "tovrek/stack/agent_call_facts.hpp"

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/call/call_commands.hpp"

namespace tovrek::stack {

uint8_t AgentCallFacts::state(ua::CallHandle call) const { return agent_.call_commands().call_state(call); }

std::optional<ua::Hold> AgentCallFacts::hold(ua::CallHandle call) const {
  return agent_.call_commands().call_hold_state(call);
}

std::optional<ua::CallIdentity> AgentCallFacts::identity(ua::CallHandle call) const {
  return agent_.call_commands().call_identity(call);
}

uint8_t AgentCallFacts::incoming(ua::CallHandle call) const { return agent_.call_commands().call_is_incoming(call); }

bool AgentCallFacts::has_remote_offer(ua::CallHandle call) const {
  return agent_.call_commands().call_has_remote_offer(call);
}

bool AgentCallFacts::requires_header(ua::CallHandle call) const {
  return agent_.call_commands().call_requires_header(call);
}

uint8_t AgentCallFacts::signalling_secure(ua::CallHandle call) const { return agent_.call_signalling_secure(call); }

uint8_t AgentCallFacts::signalling_secure(ua::AccountId account, const ua::CallRequest& request) const {
  return agent_.signalling_secure(account, request);
}

std::optional<ua::AccountId> AgentCallFacts::account(ua::CallHandle call) const { return agent_.call_account(call); }

}  // namespace tovrek::stack
