#pragma once
// What one step of a transaction machine decides. The machines never send or
// retire anything themselves: the caller hands this to
// Endpoint::emit_output, which queues the message, counts and records it,
// and reports whether the transaction has to be finished.
#include <cstdint>
#include <optional>

#include "tovrek-core/message/raw_message.hpp"

namespace tovrek::core {

// How a machine ended; Endpoint::emit_output maps it onto TransactionEnd
// (None: Completed).
enum class EndKind : uint8_t { None, TimedOut, TransportFailed };

struct MachineOutput {
  // To send on the transaction's hop.
  std::optional<RawMessage> message;
  // The message goes out again (a retransmission timer fired): counted as a
  // retransmission when the caller passes this on.
  bool retransmission = false;
  // The transaction is over and must be finished now.
  bool ended = false;
  EndKind end_kind = EndKind::None;
};

}  // namespace tovrek::core
