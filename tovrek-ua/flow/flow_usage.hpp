#pragma once
// Connection flows: an account on a connection of its own asks the host for
// it, waits ten seconds, and asks again once it closes or fails, at most
// once per account per ten seconds. The usage keeps what it asked for and
// when, the accounts whose flow it started, and the accounts owed a first
// or a repeated ask.
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "tovrek-base/time.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/agent/table.hpp"
#include "tovrek-ua/agent/usage.hpp"
#include "tovrek-ua/flow/check.hpp"
#include "tovrek-ua/flow/flow_checks.hpp"

namespace tovrek::ua {

struct AccountConfig;

class FlowUsage final : public FlowChecks {
 public:
  // The pump's and the tick's steps: the end-of-pump sweep asks again for
  // lost connections and starts the flows of accounts that never register;
  // the timer makes the asks that had to wait out the ten seconds.
  Passed on_event(UsageContext&, core::EndpointEvent event, Instant) { return event; }
  void handle_timeout(UsageContext& ctx, Instant now);
  std::optional<Instant> next_deadline() const;
  void retry_deferred_requests(UsageContext&, Instant) {}
  void sweep(UsageContext& ctx, Instant now);

  // Whether the account's own connection is there; asks the host for it
  // once, and gives up after ten seconds without it. An account asked for
  // less than ten seconds ago is asked again only once they have passed.
  FlowCheck check(UsageContext& ctx, AccountId account, Instant now);

  // A new account that never registers and has a connection of its own
  // starts its flow from the sweep.
  void account_added(AccountId account, const AccountConfig& config);
  // The account's connection closed or failed: asked for again by the sweep.
  void connection_lost(AccountId account);
  // The account lost its transport: its connection is asked for afresh.
  void forget_connection(AccountId account);
  void forget_account(AccountId account);
  // The accounts waiting for the host's connection: those asked for, in the
  // table's order, then those whose ask was put off.
  std::vector<AccountId> waiting() const;
  bool started_none() const { return started_.empty(); }

  // The agent gives these their hash keys once, in its fixed draw order.
  Table<AccountId, Instant>& connection_requests() { return connection_requests_; }
  KeySet<AccountId>& started() { return started_; }
  const Table<AccountId, Instant>& connection_requests() const { return connection_requests_; }
  const std::vector<AccountId>& reask() const { return reask_; }

 private:
  Table<AccountId, Instant> connection_requests_;  // when the host was asked for the account's connection
  KeySet<AccountId> started_;
  // Accounts whose connection closed or failed, in order: asked for again
  // before the pump returns.
  std::vector<AccountId> reask_;
  // Accounts that never register and may still owe the start of their own
  // connection: the sweep reads these, not every account.
  std::set<AccountId> unstarted_;
  // When each account's connection was last asked for, and the asks put
  // off until ten seconds after that: a server that drops every connection
  // at once is not dialled again and again.
  std::map<AccountId, Instant> last_asked_;
  std::map<AccountId, Instant> put_off_;
};

}  // namespace tovrek::ua
