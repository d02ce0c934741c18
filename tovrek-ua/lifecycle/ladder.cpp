// The recovery ladders, rung by rung: re-registering what was distrusted,
// asking the host for transports or fresh addresses, and giving up with
// the reason the wants left. Every rung but the last arms a deadline or
// hands on at once, so no ladder waits for an answer for good.
#include <algorithm>
#include <functional>
#include <vector>

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/lifecycle/lifecycle_usage.hpp"
#include "tovrek-ua/lifecycle/records.hpp"
#include "tovrek-ua/locate/locate_usage.hpp"
#include "tovrek-ua/registration/registration_usage.hpp"
#include "tovrek-ua/registration/timing.hpp"
#include "tovrek-ua/subscription/subscription_usage.hpp"

namespace tovrek::ua {
namespace {

using enum RecoveryRung;

// The second Reregister runs only after the first one's delay, unless the first sent nothing. With
// no binding or subscription to send again, Distrust, both Reregisters and GiveUp all run in one
// call of step.
constexpr RecoveryRung kPathRestoredRungs[] = {Distrust, Reregister, Reregister, GiveUp};
constexpr RecoveryRung kHostResumedRungs[] = {Distrust, Reregister, WantTransport, Reregister, GiveUp};
// Asks for a transport before the first REGISTER, where the resumed ladder tries the old path
// first.
constexpr RecoveryRung kAddressChangedRungs[] = {Distrust,   WantTransport, Reregister,
                                                 WantAddress, Reregister,   GiveUp};
constexpr RecoveryRung kResolutionLostRungs[] = {Distrust,   WantAddress, Reregister,
                                                 WantAddress, Reregister,  GiveUp};
// With no GiveUp at its end this ladder just runs out, and the state stays InterfaceLost until
// something else changes it.
constexpr RecoveryRung kInterfaceLostRungs[] = {Distrust};

// A missing URI, one that does not split into parts and one whose host is not a name all count as
// no domain name.
bool host_is_domain_name(const std::optional<core::Uri>& uri) {
  if (!uri) return false;
  std::optional<core::SipUri> parts = uri->parts();
  return parts && parts->host.kind == core::UriHost::Kind::Name;
}

}  // namespace

std::span<const RecoveryRung> recovery_ladder(LifecycleSignal signal) {
  switch (signal) {
    case LifecycleSignal::PathUnchanged: return {};
    case LifecycleSignal::PathRestored: return kPathRestoredRungs;
    case LifecycleSignal::HostResumed: return kHostResumedRungs;
    case LifecycleSignal::AddressChanged: return kAddressChangedRungs;
    case LifecycleSignal::ResolutionLost: return kResolutionLostRungs;
    case LifecycleSignal::InterfaceLost: return kInterfaceLostRungs;
  }
  // A value outside the enumerators gets an empty ladder, as PathUnchanged does.
  return {};
}

// The default covers PathRestored, HostResumed and AddressChanged.
LifecycleState signal_state(LifecycleSignal signal) {
  switch (signal) {
    case LifecycleSignal::PathUnchanged: return LifecycleState::Running;
    case LifecycleSignal::ResolutionLost: return LifecycleState::ResolutionLost;
    case LifecycleSignal::InterfaceLost: return LifecycleState::InterfaceLost;
    default: return LifecycleState::Recovering;
  }
}

// Picks a delay between half the interval and the whole of it, both ends included. For 32000 ms,
// half is 16000 and span 16001, so a random value of 20000 gives 16000 + 3999 = 19999 ms. Halving
// rounds down: 5 ms gives 2 to 5.
Duration recovery_delay(Duration interval, uint32_t random) {
  const uint64_t whole = interval.as_millis();
  if (whole == 0) return Duration::zero();
  const uint64_t half = whole / 2;
  const uint64_t span = whole - half + 1;
  return Duration::from_millis(half + random % span);
}

bool names_account_by_domain(const AccountConfig* account, bool registrar) {
  if (!account) return false;
  return host_is_domain_name(registrar ? account->registrar : account->server_uri);
}

// Expects the ladder and the lifecycle state to be set already, since the rungs read the state and
// the events carry it. The caller clears next_rung_at first; this arms it again only if a rung has
// to wait.
void LifecycleUsage::step(UsageContext& ctx, Instant now) {
  // A rung with no delay hands on at once; looping keeps the stack flat.
  for (;;) {
    Recovery& recovery = state_->recovery;
    if (recovery.position >= recovery.ladder.size()) {
      state_->next_rung_at.reset();
      return;
    }
    // The position moves on before the rung runs, so give_up_recovery finds its own rung at
    // position - 1 and the one before it at position - 2.
    const RecoveryRung rung = recovery.ladder[recovery.position++];
    const LifecycleState state = state_->lifecycle;
    bool sent = true;
    switch (rung) {
      case Distrust: (void)distrust(ctx); break;
      case Reregister: sent = reregister_rung(ctx, now); break;
      case WantTransport: break;  // the Lifecycle event is the ask
      case WantAddress: want_addresses_rung(ctx, now); break;
      case GiveUp: give_up_recovery(ctx); return;
    }
    // A REGISTER success while the rung ran ended the recovery.
    if (state_->lifecycle != state) return;
    // A Reregister that sent nothing has no answer to wait for. The two wants always take a delay,
    // which is how long the host has to answer.
    const bool at_once = rung == Distrust || (rung == Reregister && !sent);
    const Duration delay = at_once ? Duration::zero()
                                   : recovery_delay(ctx.transaction_timeout(),
                                                    hex_prefix_value(ctx.endpoint().random_token()));
    ctx.push_event(event::Lifecycle{state, rung, delay});
    if (delay != Duration::zero()) {
      state_->next_rung_at = now + delay;
      return;
    }
  }
}

// Calls are counted, never hung up: a blink of the machine is no reason
// to end them.
SuspendCounts LifecycleUsage::distrust(UsageContext& ctx) {
  // Reads the lifecycle state, so callers set it first: under ResolutionLost an account whose
  // registrar is an address literal keeps its bindings and subscriptions. Calls are counted
  // whatever the state.
  SuspendCounts report;
  // Lost resolution only touches what a name lookup reached.
  const bool by_name_only = state_->lifecycle == LifecycleState::ResolutionLost;
  const std::function<bool(AccountId)> counts = [&](AccountId id) {
    return !by_name_only || names_account_by_domain(ctx.account(id), true);
  };
  report.unverified = ctx.bindings().distrust(ctx, counts);
  report.subscriptions = ctx.subscription_recovery().distrust(counts);
  report.calls = ctx.calls().call_ids().size();
  return report;
}

// Both calls must run, so they are not joined by a short-circuiting or: a REGISTER sent must not
// keep the subscriptions from restarting. The result tells step whether to wait.
bool LifecycleUsage::reregister_rung(UsageContext& ctx, Instant now) {
  bool sent = ctx.bindings().reregister_unverified(ctx, now);
  if (ctx.subscription_recovery().restart_retrying(ctx, now)) sent = true;
  return sent;
}

// Starts a lookup for each account whose server is a domain name, in account order, and notes
// those still running in address_waits. A lookup already under way is awaited rather than started
// twice.
void LifecycleUsage::want_addresses_rung(UsageContext& ctx, Instant now) {
  state_->recovery.address_waits.clear();
  state_->recovery.address_arrived = false;
  ServerLocation& locations = ctx.server_location();
  std::vector<AccountId> ids;
  ids.reserve(ctx.accounts().size());
  for (const auto& [id, account] : ctx.accounts()) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  for (AccountId id : ids) {
    if (!names_account_by_domain(ctx.account(id), false)) continue;
    if (locations.looking_up(id)) {
      state_->recovery.address_waits.push_back(id);
      continue;
    }
    locations.set_relocate(id, std::nullopt);
    locations.start(ctx, id, now);
    // Asked again after the start, because only a lookup still running will settle later and take
    // the account off the list.
    if (locations.looking_up(id)) state_->recovery.address_waits.push_back(id);
  }
}

void LifecycleUsage::give_up_recovery(UsageContext& ctx) {
  const Recovery& recovery = state_->recovery;
  const std::span<const RecoveryRung> ladder = recovery.ladder;
  // At the GiveUp of the path-restored ladder the position is 4, so ladder[2], the second
  // Reregister, is reported.
  const RecoveryRung reported = recovery.position >= 2 ? ladder[recovery.position - 2] : GiveUp;
  RecoveryFailure reason = RecoveryFailure::Unreachable;
  auto want = std::find_if(ladder.begin(), ladder.end(),
                           [](RecoveryRung r) { return r == WantTransport || r == WantAddress; });
  // The first want on the ladder decides: an unanswered address-changed ladder gives NoTransport
  // although it also asks for addresses. Once any want was answered, or if there was none, the
  // reason stays Unreachable.
  if (want != ladder.end() && !recovery.want_answered)
    reason = *want == WantTransport ? RecoveryFailure::NoTransport : RecoveryFailure::Unresolved;
  const uint64_t unverified = ctx.registrations().unverified();
  // Only a REGISTER success ends a ladder early, so without a registration
  // under way or live (distrusted ones included) every ladder runs out; that
  // is no failure of the paths. Naming a registrar is not registering: one
  // never sent, taken back or refused awaits nothing.
  const RegistrationUsage& registrations = ctx.registrations();
  bool any_registers = unverified > 0;
  for (const auto& [id, account] : ctx.accounts())
    any_registers = any_registers || registrations.keeps_alive(id);
  // Empties the recovery, so the rung and the reason are worked out above it.
  clear_recovery(LifecycleState::GaveUp);
  // Lets keeps_paths go on returning true after a ladder that had no registration to save.
  state_->gave_up_with_nothing_awaited = !any_registers;
  ctx.push_event(event::RecoveryGaveUp{reported, reason, unverified});
}

// Pushes no event; each caller reports the new state itself.
void LifecycleUsage::clear_recovery(LifecycleState state) {
  state_->next_rung_at.reset();
  state_->recovery.restart({});
  state_->lifecycle = state;
}

// An answer cuts the want's delay short: the next rung runs now instead of at its deadline.
void LifecycleUsage::rebound(UsageContext& ctx, Instant now) {
  if (!state_->recovery.waiting_on_want()) return;
  state_->recovery.want_answered = true;
  state_->next_rung_at.reset();
  step(ctx, now);
}

// An answer that comes after the ladder has left its address rung, or has ended, changes nothing.
void LifecycleUsage::addresses_answered(UsageContext& ctx, Instant now) {
  if (state_->recovery.last_rung() != WantAddress || !state_->next_rung_at) return;
  state_->recovery.want_answered = true;
  state_->next_rung_at.reset();
  step(ctx, now);
}

// A failed location also leaves the list, but only a successful one counts as an arrival. The
// ladder does not move here; addresses_arrived does that.
void LifecycleUsage::location_settled(AccountId account, bool located) {
  std::vector<AccountId>& waits = state_->recovery.address_waits;
  auto waiting = std::find(waits.begin(), waits.end(), account);
  if (waiting == waits.end()) return;
  waits.erase(waiting);
  if (located) state_->recovery.address_arrived = true;
}

// Waits for the last lookup and needs one success. With accounts 3 and 7 awaited, 3 located and
// then 7 failed still moves the ladder on; if both fail, the rung's deadline does.
void LifecycleUsage::addresses_arrived(UsageContext& ctx, Instant now) {
  if (!state_->recovery.address_waits.empty() || !state_->recovery.address_arrived) return;
  state_->recovery.address_arrived = false;
  addresses_answered(ctx, now);
}

// Ends any state but Running, GaveUp and Suspending included. The early return keeps a routine
// refresh from reporting Running again.
void LifecycleUsage::recovery_ended_by_register(UsageContext& ctx) {
  if (state_->lifecycle == LifecycleState::Running) return;
  clear_recovery(LifecycleState::Running);
  ctx.push_event(event::Lifecycle{LifecycleState::Running, std::nullopt, std::nullopt});
}

}  // namespace tovrek::ua
