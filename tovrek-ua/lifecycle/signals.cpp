// What the host tells the agent about the machine and its network: the
// lifecycle state each signal leads to, the comparison of two link states,
// and the counts a suspension reports. The recovery ladder's rungs are the
// recovery step's; a signal here only names where it starts.
#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {
namespace {

struct LifecycleSignalShape {
  LifecycleState state;
  bool ladder;  // false: no recovery to run
};

constexpr LifecycleSignalShape kLifecycleSignals[] = {
    {LifecycleState::Running, false},        {LifecycleState::Recovering, true},
    {LifecycleState::Recovering, true},      {LifecycleState::Recovering, true},
    {LifecycleState::ResolutionLost, true},  {LifecycleState::InterfaceLost, true},
};

bool call_wants_new_address_after_change(const CallRecord& call) {
  return call.state == CallState::Confirmed || call.state == CallState::Consulting || call.state_flag;
}

}  // namespace

void Agent::lifecycle_signal(uint8_t signal, Instant now) {
  if (signal >= std::size(kLifecycleSignals)) return;
  const LifecycleSignalShape& shape = kLifecycleSignals[signal];
  bool changed = lifecycle_ != shape.state;
  lifecycle_ = shape.state;
  if (shape.ladder) {
    push_event(event::Lifecycle{lifecycle_, RecoveryRung::Distrust, std::nullopt});
    set_next_rung(now);
  } else {
    set_next_rung(std::nullopt);
    if (changed) push_event(event::Lifecycle{lifecycle_, std::nullopt, std::nullopt});
  }
}

SuspendCounts Agent::suspending(Instant /*now*/) {
  SuspendCounts counts;
  for (const auto& [id, record] : tables_.registrations) {
    auto state = static_cast<RegistrationState>(record.state);
    if (state == RegistrationState::Registered || state == RegistrationState::Refreshing ||
        state == RegistrationState::Restored) {
      ++counts.unverified;
    }
  }
  for (const auto& [id, record] : tables_.subscriptions) {
    if (record.state == SubscriptionState::Active || record.state == SubscriptionState::Pending) ++counts.subscriptions;
  }
  for (const auto& [id, record] : tables_.calls) {
    if (record.state == CallState::Confirmed || record.state == CallState::Consulting) ++counts.calls;
  }
  lifecycle_ = LifecycleState::Suspending;
  set_next_rung(std::nullopt);
  push_event(event::Lifecycle{lifecycle_, std::nullopt, std::nullopt});
  return counts;
}

uint8_t Agent::network_changed(const LinkState& from, const LinkState& to, Instant now) {
  uint8_t signal = 0;
  if (to.link == 0) {
    signal = 5;
  } else if (from.address == to.address && from.interface == to.interface) {
    if (!to.resolves) signal = 4;
    else if (from.link != to.link || !from.resolves) signal = 1;
  } else {
    signal = 3;
    for (CallHandle call : call_ids()) {
      const CallRecord* record = &tables_.calls.at(call);
      if (call_wants_new_address_after_change(*record)) push_event(event::CallAddressWanted{call});
    }
  }
  lifecycle_signal(signal, now);
  return signal;
}

bool Agent::has_requests_in_flight() const {
  if (flows_.stream_wait_deadline) return true;
  for (const auto& [id, record] : tables_.registrations) {
    if (record.in_flight) return true;
  }
  for (const auto& [id, record] : tables_.publications) {
    if (record.in_flight) return true;
  }
  for (const auto& [id, record] : tables_.subscriptions) {
    if (record.state == SubscriptionState::Requesting) return true;
  }
  return !tables_.messages.empty() || !tables_.probes.empty();
}

void Agent::transport_failed(Instant now) {
  give_up_held_requests(now);
  drive(now);
}

}  // namespace tovrek::ua
