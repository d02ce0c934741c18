// The transfer usage's handlers. No REFER is taken yet: the events are
// handed back and no NOTIFY is sent.
#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {

Agent::Passed Agent::on_transfer_request(core::EndpointEvent event, Instant /*now*/) { return event; }

std::optional<core::StatusCode> Agent::referral(CallHandle id) const {
  auto found = tables_.referrals.find(id);
  return found == tables_.referrals.end() ? std::nullopt : found->second.last_status;
}

void Agent::notify_referral(CallHandle /*id*/, std::string_view /*state*/, core::StatusCode /*status*/,
                            Instant /*now*/) {}

}  // namespace tovrek::ua
