/*
 * Answers the media side's questions about a call by forwarding them to the agent, keeping no copy
 * of the answers. Most call facts go through a call_commands() view fetched anew for each
 * question, while route security and the account are asked of the agent itself. The agent is held
 * by reference and must outlive the object.
 */
#include "tovrek/stack/agent_call_facts.hpp"

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek-ua/publish/publication_commands.hpp"
#include "tovrek-ua/transfer/transfer_commands.hpp"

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

// Takes no call handle, so the route can be judged from the account and request alone.
uint8_t AgentCallFacts::signalling_secure(ua::AccountId account, const ua::CallRequest& request) const {
  return agent_.signalling_secure(account, request);
}

std::optional<ua::AccountId> AgentCallFacts::account(ua::CallHandle call) const { return agent_.call_account(call); }

// Callers need the full CallCommands type, since the header only declares it and the view is
// returned by value.
ua::CallCommands call_commands_of(ua::Agent& agent) { return agent.call_commands(); }

ua::TransferCommands transfer_commands_of(ua::Agent& agent) { return agent.transfer_commands(); }

ua::PublicationCommands publication_commands_of(ua::Agent& agent) { return agent.publication_commands(); }

core::Endpoint& endpoint_of(ua::Agent& agent) { return agent.endpoint(); }

uint8_t referral_signalling_secure(ua::Agent& agent, ua::CallHandle referring, const ua::ReferralCallOptions& options) {
  return agent.referral_signalling_secure(referring, options);
}

}  // namespace tovrek::stack
