#pragma once
// What the timer pass carries from a fired transaction timer to its report:
// the fields are taken before the transaction is retired.
#include <optional>
#include <string>

#include "tovrek-core/diag/record.hpp"
#include "tovrek-core/endpoint/dialog_handle.hpp"
#include "tovrek-core/transaction/hop.hpp"
#include "tovrek-core/transaction/output.hpp"

namespace tovrek::core {

// One timer of a machine fired: what it decided and the hop it sends on.
struct FiredTimer {
  MachineOutput output;
  Hop hop;
};

// A client transaction that failed (timed out or lost its transport).
struct ClientFailure {
  std::optional<std::string> call_id;
  // A re-INVITE's dialog, or the dialog a non-INVITE request was sent in.
  std::optional<DialogHandle> dialog;
};

struct TimeoutNote {
  ClientFailure client;  // for a server transaction: its Call-ID only
  // The final response an INVITE server transaction resent in vain.
  std::optional<DecisionMessage> unacknowledged;
};

}  // namespace tovrek::core
