// The Contact and Supported values every message of a call carries.
#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {

std::string Agent::call_contact(CallHandle call, Instant now) const {
  auto found = calls_.state().calls.find(call);
  if (found == calls_.state().calls.end()) return {};
  const CallRecord& c = found->second;
  std::string value;
  auto acc = tables_.accounts.find(c.account);
  if (!c.accountless && acc != tables_.accounts.end() && registrations_.contains(c.account)) {
    std::optional<RequestDestination> to;
    if (c.route.destination) to = RequestDestination{c.route.transport, *c.route.destination};
    const RegistrarInfo* info = is_account_server(c.account, to, now);
    value = RegistrationUsage::contact_value(acc->second, info, c.hide_identity);
  } else {
    value = c.local_contact;
  }
  return value + c.contact_params;
}

bool Agent::account_has_instance_id(CallHandle call) const {
  auto found = calls_.state().calls.find(call);
  if (found == calls_.state().calls.end() || found->second.accountless) return false;
  const AccountConfig* acc = account(found->second.account);
  return acc && acc->instance_id.has_value();
}

void Agent::supported_value(CallHandle call, std::vector<std::pair<core::HeaderName, std::string>>& fields) const {
  if (!account_has_instance_id(call)) return;
  for (auto& [name, value] : fields)
    if (name == core::KnownName::Supported) {
      value += ", gruu";
      return;
    }
}

}  // namespace tovrek::ua
