// The agent's call reads that need more than the call usage: the account
// a waiting referral places on, the security of the signalling, the Contact.
#include <utility>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/agent_parts.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/transfer/transfer_usage.hpp"

namespace tovrek::ua {

std::optional<AccountId> Agent::call_account(CallHandle call) const {
  if (calls_.contains(call)) return calls_.call_account(call);
  // A referral waiting for the application: the call it asks for goes out
  // on the referral's account, so that account's settings apply to it.
  return transfers_.referral_account(call);
}

uint8_t Agent::call_signalling_secure(CallHandle call) const {
  return calls_.call_signalling_secure(endpoint_, accounts_, call);
}
uint8_t Agent::signalling_secure(AccountId account, const CallRequest& request) const {
  return CallUsage::signalling_secure(endpoint_, this->account(account), request);
}
uint8_t Agent::referral_signalling_secure(CallHandle referring, const ReferralCallOptions& options) const {
  const uint8_t signalled = call_signalling_secure(referring);
  const std::optional<AccountId> on = call_account(referring);
  const uint8_t placed =
      CallUsage::route_secure(endpoint_, on ? this->account(*on) : nullptr, options.transport, options.destination);
  if (signalled == 0 || placed == 0) return 0;
  return signalled == 1 && placed == 1 ? 1 : 2;
}

std::string Agent::call_contact(CallHandle call, Instant now) const {
  return calls_.call_contact(accounts_, registrations_, call, now);
}

}  // namespace tovrek::ua
