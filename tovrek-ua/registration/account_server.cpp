// Whether a request may carry the account's GRUUs: only toward the
// registrar's side, and only while the binding is live.
#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {

const RegistrarInfo* Agent::is_account_server(AccountId id, std::optional<RequestDestination> destination,
                                              Instant now) const {
  auto account = tables_.accounts.find(id);
  if (account == tables_.accounts.end()) return nullptr;
  if (destination && (destination->transport != account->second.transport ||
                      !account->second.destination || destination->address != *account->second.destination))
    return nullptr;
  auto reg = tables_.registrations.find(id);
  if (reg == tables_.registrations.end()) return nullptr;
  const RegistrationRecord& r = reg->second;
  if (!r.registrar_info || !r.expires_at || !(now < *r.expires_at)) return nullptr;
  return &*r.registrar_info;
}

}  // namespace tovrek::ua
