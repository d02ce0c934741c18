// Credentials for a challenged request: those of the account whose usage
// sent it. Only calls' session changes are answered here so far.
#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {

std::shared_ptr<const core::Credentials> Agent::answer_challenge(core::TransactionId transaction, Instant /*now*/) {
  auto change = indexes_.session_changes.find(transaction);
  if (change == indexes_.session_changes.end()) return nullptr;
  auto call = tables_.calls.find(change->second);
  if (call == tables_.calls.end()) return nullptr;
  auto account = tables_.accounts.find(call->second.account);
  if (account == tables_.accounts.end()) return nullptr;
  return account->second.credentials;
}

}  // namespace tovrek::ua
