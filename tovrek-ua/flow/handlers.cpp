// Connection flows: an account on a connection of its own asks the host
// for it, waits ten seconds, and asks again once it closes or fails.
#include <set>

#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {
namespace {

constexpr Duration kConnectionWait = Duration::from_secs(10);

// An account that never registers opens its own connection by itself.
bool starts_own_flow(const AccountConfig& account) { return !account.registrar && account.stream_protocol; }

}  // namespace

FlowCheck Agent::check_flow(AccountId id, Instant now) {
  auto found = tables_.accounts.find(id);
  if (found == tables_.accounts.end() || !found->second.stream_protocol || !found->second.destination)
    return FlowCheck::ready();
  AccountConfig& account = found->second;
  if (auto transport = endpoint_.transport_for(*account.stream_protocol, *account.destination)) {
    if (account.transport != *transport) keepalive_changed(id);
    account.transport = *transport;
    tables_.connection_requests.erase(id);
    return FlowCheck::ready();
  }
  if (auto asked = tables_.connection_requests.find(id); asked != tables_.connection_requests.end()) {
    const Instant until = asked->second + kConnectionWait;
    if (now < until) return FlowCheck::wait_until(until);
    tables_.connection_requests.erase(asked);
    return FlowCheck::gave_up();
  }
  tables_.connection_requests.insert_or_assign(id, now);
  push_event(event::TransportWanted{*account.stream_protocol, *account.destination, 0, 0});
  return FlowCheck::wait_until(now + kConnectionWait);
}

void Agent::sweep_flows(Instant now) {
  // Connections that closed or failed are asked for again in this pump.
  std::vector<AccountId> reask = std::move(flows_.reask);
  flows_.reask.clear();
  for (AccountId id : reask) (void)check_flow(id, now);

  // Accounts that never register start their flow once they know where to,
  // and again when owed a re-registration; the rest wait on their list.
  std::set<AccountId> starting;
  for (auto it = flows_.unstarted.begin(); it != flows_.unstarted.end();) {
    auto account = tables_.accounts.find(*it);
    if (account == tables_.accounts.end() || !starts_own_flow(account->second) ||
        tables_.flows_started.contains(*it)) {
      it = flows_.unstarted.erase(it);
      continue;
    }
    if (account->second.destination) starting.insert(*it);
    ++it;
  }
  for (AccountId id : flows_.reregistrations) {
    auto account = tables_.accounts.find(id);
    if (account != tables_.accounts.end() && starts_own_flow(account->second) && account->second.destination)
      starting.insert(id);
  }
  for (AccountId id : starting) {
    tables_.flows_started.insert(id);
    flows_.unstarted.erase(id);
    (void)check_flow(id, now);
  }
}

}  // namespace tovrek::ua
