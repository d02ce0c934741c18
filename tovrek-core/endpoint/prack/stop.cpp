// What a final response to an INVITE does to the reliable provisional
// responses sent for it.
#include "tovrek-core/endpoint/endpoint.hpp"

namespace tovrek::core {

void Endpoint::stop_provisionals(InviteServerHandle) {
  // Nothing retransmits reliable provisional responses yet, so there is no
  // timer to stop.
}

bool Endpoint::provisionals_unacknowledged(InviteServerHandle invite) const {
  const TransactionId id(invite);
  for (const auto& slot : reliable_provisionals_.slots())
    if (slot.record && slot.record->transaction == id && slot.record->give_up && !slot.record->acknowledged)
      return true;
  return false;
}

}  // namespace tovrek::core
