// What the host tells the agent about the machine and its network: the
// signal each change raises and the ladder it starts, and a suspension,
// which distrusts first and starts none.
#include "tovrek-ua/lifecycle/lifecycle_commands.hpp"

#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/call/call_usage.hpp"
#include "tovrek-ua/keepalive/keepalive_sweep.hpp"
#include "tovrek-ua/lifecycle/lifecycle_usage.hpp"
#include "tovrek-ua/lifecycle/records.hpp"

namespace tovrek::ua {
namespace {

// Family, address bytes and interface name.
bool path_moved(const LinkState& from, const LinkState& to) {
  // An address or interface present on one side only counts as a move; the link number is not
  // looked at.
  return from.address != to.address || from.interface != to.interface;
}

}  // namespace

// A number past the last signal is ignored and leaves a running ladder alone.
void LifecycleCommands::lifecycle_signal(uint8_t signal, Instant now) {
  if (signal > static_cast<uint8_t>(LifecycleSignal::InterfaceLost)) return;
  UsageContext ctx = context();
  const auto raised = static_cast<LifecycleSignal>(signal);
  LifecycleUsage::State& s = *usage().state_;
  const LifecycleState old = s.lifecycle;
  s.next_rung_at.reset();
  s.recovery.restart(recovery_ladder(raised));
  // Set before the sweep and the step, which both act on the new state: distrust spares
  // address-literal registrars only if it already reads ResolutionLost.
  s.lifecycle = signal_state(raised);
  ctx.keepalive_sweep().sweep(ctx, now);
  // A ladder reports the state with its first rung. Without one, PathUnchanged is reported only if
  // it changed something, such as GaveUp to Running.
  if (!s.recovery.ladder.empty())
    usage().step(ctx, now);
  else if (old != s.lifecycle)
    ctx.push_event(event::Lifecycle{s.lifecycle, std::nullopt, std::nullopt});
}

SuspendCounts LifecycleCommands::suspending(Instant now) {
  UsageContext ctx = context();
  // Comes before distrust, so that a state of ResolutionLost cannot limit it to accounts named by
  // domain.
  usage().clear_recovery(LifecycleState::Suspending);
  SuspendCounts report = usage().distrust(ctx);
  ctx.push_event(event::Lifecycle{LifecycleState::Suspending, RecoveryRung::Distrust, std::nullopt});
  ctx.keepalive_sweep().sweep(ctx, now);
  return report;
}

// The first match wins: no link, then a move, then lost resolution. A new address without name
// resolution is thus AddressChanged. On the same address and interface, link 1 to 2 gives
// PathRestored, as does resolution coming back on an unchanged link.
uint8_t LifecycleCommands::network_changed(const LinkState& from, const LinkState& to, Instant now) {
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
  lifecycle_signal(static_cast<uint8_t>(raised), now);
  // The calls are asked for after the signal, so their events follow those of the ladder's first
  // rungs.
  if (moved) {
    UsageContext ctx = context();
    const CallUsage& calls = ctx.calls();
    for (CallHandle call : calls.call_ids())
      if (calls.follows_address_change(call)) ctx.push_event(event::CallAddressWanted{call});
  }
  return static_cast<uint8_t>(raised);
}

}  // namespace tovrek::ua
