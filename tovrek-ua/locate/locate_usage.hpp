#pragma once
// Server location as a usage: the locator's questions leave as
// LookupWanted, the host's answers come back through looked_up, and the
// outcome picks the account's destination, re-registers when it moved, or
// backs off before the next try. It keeps each account's location record,
// the re-locate times and the accounts that never register and may still
// owe a location.
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-core/endpoint/locate/locator.hpp"
#include "tovrek-ua/error.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/agent/table.hpp"
#include "tovrek-ua/agent/timer_index.hpp"
#include "tovrek-ua/agent/usage.hpp"
#include "tovrek-ua/locate/server_location.hpp"

namespace tovrek::ua {

struct AccountConfig;
struct LocateRecord;

class LocateUsage final : public ServerLocation {
 public:
  LocateUsage();
  ~LocateUsage();
  LocateUsage(LocateUsage&&) noexcept;
  LocateUsage& operator=(LocateUsage&&) noexcept;

  // The tick locates again the accounts whose re-locate time came; the
  // sweep starts the location of accounts that never register.
  Passed on_event(UsageContext&, core::EndpointEvent event, Instant) { return event; }
  void handle_timeout(UsageContext& ctx, Instant now);
  std::optional<Instant> next_deadline() const;
  void retry_deferred_requests(UsageContext&, Instant) {}
  void sweep(UsageContext& ctx, Instant now);

  // A fresh locator for the account's server, and its first questions.
  void start(UsageContext& ctx, AccountId account, Instant now);
  // The host's answer to one of the locator's questions: whether the
  // locator took it (then the location went on).
  Result<bool, Error> looked_up(UsageContext& ctx, AccountId account, std::string_view name,
                                const core::DnsAnswer& answer, Instant now);
  // The targets with the one in use first.
  std::vector<SocketAddress> targets(AccountId account) const;
  // None disarms; a missing record is left alone.
  void set_relocate(AccountId account, std::optional<Instant> at);
  std::optional<Instant> relocate_at(AccountId account) const;
  // Whether the host's answers are awaited for the account.
  bool looking_up(AccountId account) const;

  // A REGISTER with no located target left waits for the location: noted
  // on the record (made when missing). Answers whether a lookup already
  // runs; none when a target is there to send to.
  std::optional<bool> hold_register(AccountId account, bool remove);
  // The account's next located address becomes its destination; false
  // when none is left (the list is then emptied).
  bool advance(UsageContext& ctx, AccountId account);
  // The account whose location put `destination` (over `transport`) in
  // use with a further target after it, and that further target.
  std::optional<std::pair<AccountId, SocketAddress>> failover_target(UsageContext& ctx,
                                                                     const SocketAddress& destination,
                                                                     core::TransportId transport) const;
  // The request failed over to the account's next target: it is in use.
  void failed_over(UsageContext& ctx, AccountId account, SocketAddress next);

  void account_added(AccountId account, const AccountConfig& config);
  void forget_account(AccountId account);

  // Rebuilds the table under the key the agent drew at its place.
  void rekey(const KeyedHash& locations);
  // For tests, which include the records.
  Table<AccountId, LocateRecord>& table();
  const Table<AccountId, LocateRecord>& table() const;
  const TimerIndex<AccountId>& timers() const;

 private:
  // Hands the locator's questions to the host and acts on its result.
  void step(UsageContext& ctx, AccountId account, Instant now);

  // The records, the re-locate times and the accounts owing a location.
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tovrek::ua
