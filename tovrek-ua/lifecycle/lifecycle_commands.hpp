#pragma once
// What the host tells the agent about the machine and its network: a
// suspension, a resumption, a lost interface or name resolution, a change
// of network.
#include <cstdint>

#include "tovrek-base/time.hpp"
#include "tovrek-ua/agent/command_view.hpp"
#include "tovrek-ua/lifecycle/link_state.hpp"
#include "tovrek-ua/lifecycle/state.hpp"

namespace tovrek::ua {

class LifecycleUsage;

class LifecycleCommands : public CommandView<LifecycleUsage> {
 public:
  using CommandView::CommandView;

  // A LifecycleSignal by number: sets its state and starts its ladder
  // (abandoning a running one); a signal without a ladder reports only a
  // changed state.
  void lifecycle_signal(uint8_t signal, Instant now);
  // Distrusts every binding and subscription and stops the ladder; sends
  // nothing.
  SuspendCounts suspending(Instant now);
  void resumed(Instant now) { lifecycle_signal(static_cast<uint8_t>(LifecycleSignal::HostResumed), now); }
  void name_resolution_lost(Instant now) {
    lifecycle_signal(static_cast<uint8_t>(LifecycleSignal::ResolutionLost), now);
  }
  void interface_lost(Instant now) { lifecycle_signal(static_cast<uint8_t>(LifecycleSignal::InterfaceLost), now); }
  // The LifecycleSignal the comparison raised, by number; a new address or
  // interface also asks for the address of the calls that must follow it.
  uint8_t network_changed(const LinkState& from, const LinkState& to, Instant now);
};

}  // namespace tovrek::ua
