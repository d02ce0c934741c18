#pragma once
// The host's news about the machine and its network as a usage: the state
// it puts the agent in, the recovery ladder each change starts and the
// timer of its next rung. The rungs act through the other usages: the
// bindings and subscriptions distrusted and sent again, the servers
// located again, the calls whose address must follow.
#include <cstdint>
#include <memory>
#include <optional>

#include "tovrek-base/time.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/agent/usage.hpp"
#include "tovrek-ua/lifecycle/link_state.hpp"
#include "tovrek-ua/lifecycle/recovery.hpp"
#include "tovrek-ua/lifecycle/state.hpp"
#include "tovrek-ua/lifecycle/recovery_notes.hpp"

namespace tovrek::ua {

struct AccountConfig;

// Whether the account's registrar (else its server) is named by a domain
// name; false without the account.
bool names_account_by_domain(const AccountConfig* account, bool registrar);

class LifecycleUsage final : public RecoveryNotes {
 public:
  LifecycleUsage();
  ~LifecycleUsage();
  LifecycleUsage(LifecycleUsage&&) noexcept;
  LifecycleUsage& operator=(LifecycleUsage&&) noexcept;

  // The tick runs the ladder's next rung once its delay is over.
  Passed on_event(UsageContext&, core::EndpointEvent event, Instant) { return event; }
  void handle_timeout(UsageContext& ctx, Instant now);
  std::optional<Instant> next_deadline() const;
  void retry_deferred_requests(UsageContext&, Instant) {}
  void sweep(UsageContext&, Instant) {}

  // An account moved to another transport: that answers a ladder that
  // asked for transports or addresses.
  void rebound(UsageContext& ctx, Instant now);
  // Any REGISTER success: the recovery ends and Running is reported.
  void recovery_ended_by_register(UsageContext& ctx);
  // Location's news for an address rung: an account's location ended, and
  // the check after the host's answer that none is awaited any more.
  void location_settled(AccountId account, bool located);
  void addresses_arrived(UsageContext& ctx, Instant now);

  LifecycleState state() const;
  // Whether keep-alives run: not while suspended, without an interface or
  // after a ladder that gave up on its registrations.
  bool keeps_paths() const;
  const Recovery& recovery() const;
  std::optional<Instant> next_rung_at() const;

 private:
  // The host's signals start and stop the ladder through their view.
  friend class LifecycleCommands;
  // Runs rungs until one arms a delay or the ladder ends.
  void step(UsageContext& ctx, Instant now);
  // Live bindings become unverified (a removal is left alone), every
  // subscription of a counted account goes back to retrying.
  SuspendCounts distrust(UsageContext& ctx);
  bool reregister_rung(UsageContext& ctx, Instant now);
  void want_addresses_rung(UsageContext& ctx, Instant now);
  void give_up_recovery(UsageContext& ctx);
  void clear_recovery(LifecycleState state);
  void addresses_answered(UsageContext& ctx, Instant now);

  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tovrek::ua
