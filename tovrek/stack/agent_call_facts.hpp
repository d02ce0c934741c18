#pragma once
// The call facts the media side reads, answered from the agent's call view
// (and, for the account and the route's security, the agent's own reads,
// which also know a waiting referral). Built where the media side needs it.
// Beside them, what the media side's steps that take the agent reach of it:
// out of line, so that their sources see the views' headers only.
#include <cstdint>
#include <optional>

#include "tovrek/engine/call_facts.hpp"

namespace tovrek::core {
class Endpoint;
}  // namespace tovrek::core

namespace tovrek::ua {
class Agent;
class CallCommands;
class PublicationCommands;
class TransferCommands;
struct ReferralCallOptions;
}  // namespace tovrek::ua

namespace tovrek::stack {

class AgentCallFacts final : public engine::CallFacts {
 public:
  explicit AgentCallFacts(ua::Agent& agent) : agent_(agent) {}

  uint8_t state(ua::CallHandle call) const override;
  std::optional<ua::Hold> hold(ua::CallHandle call) const override;
  std::optional<ua::CallIdentity> identity(ua::CallHandle call) const override;
  uint8_t incoming(ua::CallHandle call) const override;
  bool has_remote_offer(ua::CallHandle call) const override;
  bool requires_header(ua::CallHandle call) const override;
  uint8_t signalling_secure(ua::CallHandle call) const override;
  uint8_t signalling_secure(ua::AccountId account, const ua::CallRequest& request) const override;
  std::optional<ua::AccountId> account(ua::CallHandle call) const override;

 private:
  ua::Agent& agent_;
};

// The views the media side sends through, and the endpoint its
// descriptions are written against.
ua::CallCommands call_commands_of(ua::Agent& agent);
ua::TransferCommands transfer_commands_of(ua::Agent& agent);
ua::PublicationCommands publication_commands_of(ua::Agent& agent);
core::Endpoint& endpoint_of(ua::Agent& agent);
// Agent::referral_signalling_secure.
uint8_t referral_signalling_secure(ua::Agent& agent, ua::CallHandle referring, const ua::ReferralCallOptions& options);

}  // namespace tovrek::stack
