// What the host tells the agent about the machine and its network: a
// suspension, the signal each change raises and the ladder it starts, and
// the distrust that comes first. Calls are counted, never hung up: a blink
// of the machine is no reason to end them.
#include <algorithm>
#include <vector>

#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {
namespace {

// Family, address bytes and interface name.
bool path_moved(const LinkState& from, const LinkState& to) {
  return from.address != to.address || from.interface != to.interface;
}

}  // namespace

SuspendCounts Agent::suspending(Instant now) {
  clear_recovery(LifecycleState::Suspending);
  SuspendCounts report = distrust();
  push_event(event::Lifecycle{LifecycleState::Suspending, RecoveryRung::Distrust, std::nullopt});
  {
    UsageContext ctx = context();
    keepalives_.sweep(ctx, now);
  }
  return report;
}

void Agent::lifecycle_signal(uint8_t signal, Instant now) {
  if (signal > static_cast<uint8_t>(LifecycleSignal::InterfaceLost)) return;
  const auto raised = static_cast<LifecycleSignal>(signal);
  const LifecycleState old = lifecycle_;
  set_next_rung(std::nullopt);
  recovery_.restart(recovery_ladder(raised));
  lifecycle_ = signal_state(raised);
  {
    UsageContext ctx = context();
    keepalives_.sweep(ctx, now);
  }
  if (!recovery_.ladder.empty())
    recovery_step(now);
  else if (old != lifecycle_)
    push_event(event::Lifecycle{lifecycle_, std::nullopt, std::nullopt});
}

SuspendCounts Agent::distrust() {
  SuspendCounts report;
  // Lost resolution only touches what a name lookup reached.
  const bool by_name_only = lifecycle_ == LifecycleState::ResolutionLost;
  auto counts = [&](AccountId id) { return !by_name_only || names_account_by_domain(id, true); };

  std::vector<AccountId> registrations;
  for (const auto& [id, reg] : tables_.registrations)
    if (counts(id)) registrations.push_back(id);
  std::sort(registrations.begin(), registrations.end());
  std::vector<AccountId> noted;
  for (AccountId id : registrations) {
    RegistrationRecord& reg = tables_.registrations.at(id);
    // A removal keeps its REGISTER: forgetting it would leave the host
    // never told that the unregistration ended.
    if (reg.removing) continue;
    if (reg.in_flight) indexes_.register_transactions.erase(*reg.in_flight);
    reg.in_flight.reset();
    reg.registrar_info.reset();
    set_registration_timer(id, std::nullopt);
    switch (static_cast<RegistrationState>(reg.state)) {
      case RegistrationState::Registering:
      case RegistrationState::Registered:
      case RegistrationState::Refreshing:
      case RegistrationState::Retrying:
      case RegistrationState::Restored:
        reg.state = static_cast<uint8_t>(RegistrationState::Unverified);
        if (report.unverified != SIZE_MAX) ++report.unverified;
        noted.push_back(id);
        break;
      default: break;
    }
  }
  for (AccountId id : noted) push_event(event::Unverified{id});

  std::vector<SubscriptionHandle> subscriptions;
  for (const auto& [id, sub] : tables_.subscriptions)
    if (counts(sub.account)) subscriptions.push_back(id);
  std::sort(subscriptions.begin(), subscriptions.end());
  for (SubscriptionHandle id : subscriptions) {
    SubscriptionRecord& sub = tables_.subscriptions.at(id);
    sub.state = SubscriptionState::Retrying;
    sub.second_deadline.reset();
    set_subscription_expiry(id, std::nullopt);
    set_subscription_send(id, std::nullopt, sub.send_kind);
    if (report.subscriptions != SIZE_MAX) ++report.subscriptions;
  }
  report.calls = calls_.size();
  return report;
}

uint8_t Agent::network_changed(const LinkState& from, const LinkState& to, Instant now) {
  LifecycleSignal signal = LifecycleSignal::PathUnchanged;
  const bool moved = to.link != 0 && path_moved(from, to);
  if (to.link == 0)
    signal = LifecycleSignal::InterfaceLost;
  else if (moved)
    signal = LifecycleSignal::AddressChanged;
  else if (!to.resolves)
    signal = LifecycleSignal::ResolutionLost;
  else if (from.link == to.link)
    signal = from.resolves ? LifecycleSignal::PathUnchanged : LifecycleSignal::PathRestored;
  else
    signal = LifecycleSignal::PathRestored;
  lifecycle_signal(static_cast<uint8_t>(signal), now);
  if (moved) {
    for (CallHandle call : calls_.call_ids())
      if (calls_.follows_address_change(call)) push_event(event::CallAddressWanted{call});
  }
  return static_cast<uint8_t>(signal);
}

bool Agent::has_requests_in_flight() const {
  if (flows_.stream_wait_deadline || has_stream_waits()) return true;
  for (const auto& [id, record] : tables_.registrations) {
    if (record.in_flight) return true;
  }
  for (const auto& [id, record] : tables_.publications) {
    if (record.in_flight) return true;
  }
  for (const auto& [id, record] : tables_.subscriptions) {
    if (record.state == SubscriptionState::Requesting) return true;
  }
  return messages_.has_requests_in_flight() || probes_.has_requests_in_flight();
}

}  // namespace tovrek::ua
