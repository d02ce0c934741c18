// Connection flows: an account on a connection of its own asks the host
// for it, waits ten seconds, and asks again once it closes or fails.
#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {
namespace {

constexpr Duration kConnectionWait = Duration::from_secs(10);

}  // namespace

FlowCheck Agent::check_flow(AccountId id, Instant now) {
  auto found = tables_.accounts.find(id);
  if (found == tables_.accounts.end() || !found->second.stream_protocol || !found->second.destination)
    return FlowCheck::ready();
  AccountConfig& account = found->second;
  if (auto transport = endpoint_.transport_for(*account.stream_protocol, *account.destination)) {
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

  // Accounts that never register start their flow once they know where to.
  std::vector<AccountId> starting;
  for (const auto& [id, account] : tables_.accounts) {
    if (account.registrar || !account.destination || !account.stream_protocol) continue;
    const bool owed = std::find(flows_.reregistrations.begin(), flows_.reregistrations.end(), id) !=
                      flows_.reregistrations.end();
    if (!tables_.flows_started.contains(id) || owed) starting.push_back(id);
  }
  for (AccountId id : starting) {
    tables_.flows_started.insert(id);
    (void)check_flow(id, now);
  }
}

}  // namespace tovrek::ua
