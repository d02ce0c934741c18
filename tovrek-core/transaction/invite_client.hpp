#pragma once
// An INVITE client transaction (RFC 3261 section 17.1.1).
// This is the record a slot of its table holds; the machine's transitions
// work on it.
#include <cstdint>
#include <optional>

#include "tovrek-core/endpoint/config.hpp"
#include "tovrek-core/endpoint/hop.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/transaction/key.hpp"
#include "tovrek-core/transaction/timers.hpp"

namespace tovrek::core {

struct InviteClient {
  uint8_t state = 0;
  Hop hop;
  Timers timers;  // copied from the configuration at creation
  ClientKey key;
  std::optional<RawMessage> request;  // as sent (client) or as received (server)
  // Timers A, B, D and M, in that order.
  ArmedTimers<4> armed;

  std::optional<Instant> next_deadline() const { return armed.earliest(); }
};

}  // namespace tovrek::core
