// What the host tells the agent about the machine and its network: a
// suspension, the signal each change raises and the ladder it starts, and
// the distrust that comes first. Calls are counted, never hung up: a blink
// of the machine is no reason to end them.
#include <functional>

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/keepalive/keepalive_usage.hpp"
#include "tovrek-ua/lifecycle/lifecycle_usage.hpp"
#include "tovrek-ua/lifecycle/records.hpp"
#include "tovrek-ua/registration/registration_usage.hpp"
#include "tovrek-ua/subscription/subscription_usage.hpp"

namespace tovrek::ua {
namespace {

// Family, address bytes and interface name.
bool path_moved(const LinkState& from, const LinkState& to) {
  return from.address != to.address || from.interface != to.interface;
}

}  // namespace

SuspendCounts LifecycleUsage::suspending(UsageContext& ctx, Instant now) {
  clear_recovery(LifecycleState::Suspending);
  SuspendCounts report = distrust(ctx);
  ctx.push_event(event::Lifecycle{LifecycleState::Suspending, RecoveryRung::Distrust, std::nullopt});
  ctx.keepalive_sweep().sweep(ctx, now);
  return report;
}

void LifecycleUsage::signal(UsageContext& ctx, uint8_t signal, Instant now) {
  if (signal > static_cast<uint8_t>(LifecycleSignal::InterfaceLost)) return;
  const auto raised = static_cast<LifecycleSignal>(signal);
  State& s = *state_;
  const LifecycleState old = s.lifecycle;
  s.next_rung_at.reset();
  s.recovery.restart(recovery_ladder(raised));
  s.lifecycle = signal_state(raised);
  ctx.keepalive_sweep().sweep(ctx, now);
  if (!state_->recovery.ladder.empty())
    step(ctx, now);
  else if (old != state_->lifecycle)
    ctx.push_event(event::Lifecycle{state_->lifecycle, std::nullopt, std::nullopt});
}

SuspendCounts LifecycleUsage::distrust(UsageContext& ctx) {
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

uint8_t LifecycleUsage::network_changed(UsageContext& ctx, const LinkState& from, const LinkState& to, Instant now) {
  LifecycleSignal raised = LifecycleSignal::PathUnchanged;
  const bool moved = to.link != 0 && path_moved(from, to);
  if (to.link == 0)
    raised = LifecycleSignal::InterfaceLost;
  else if (moved)
    raised = LifecycleSignal::AddressChanged;
  else if (!to.resolves)
    raised = LifecycleSignal::ResolutionLost;
  else if (from.link == to.link)
    raised = from.resolves ? LifecycleSignal::PathUnchanged : LifecycleSignal::PathRestored;
  else
    raised = LifecycleSignal::PathRestored;
  signal(ctx, static_cast<uint8_t>(raised), now);
  if (moved) {
    const CallUsage& calls = ctx.calls();
    for (CallHandle call : calls.call_ids())
      if (calls.follows_address_change(call)) ctx.push_event(event::CallAddressWanted{call});
  }
  return static_cast<uint8_t>(raised);
}

}  // namespace tovrek::ua
