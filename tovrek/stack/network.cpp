// What the host sees of the machine and its network, handed to the agent:
// suspension and resumption, a lost interface or lost name resolution, a
// change of network, and the start instant.
#include "tovrek/stack/stack.hpp"

namespace tovrek::stack {

ua::SuspendCounts Stack::suspending(Instant now) { return agent_.suspending(now); }

void Stack::resumed(Instant now) { agent_.resumed(now); }

void Stack::interface_lost(Instant now) { agent_.interface_lost(now); }

void Stack::name_resolution_lost(Instant now) { agent_.name_resolution_lost(now); }

void Stack::cold_start(Instant now) { agent_.cold_start(now); }

uint8_t Stack::network_changed(const ua::LinkState& from, const ua::LinkState& to, Instant now) {
  return agent_.network_changed(from, to, now);
}

}  // namespace tovrek::stack
