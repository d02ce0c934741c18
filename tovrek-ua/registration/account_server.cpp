// Whether a request may carry the account's GRUUs: only toward the
// registrar's side, and only while the binding is live.
#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {

const RegistrarInfo* Agent::is_account_server(AccountId id, std::optional<RequestDestination> destination,
                                              Instant now) const {
  return registrations_.is_account_server(tables_.accounts, id, destination, now);
}

}  // namespace tovrek::ua
