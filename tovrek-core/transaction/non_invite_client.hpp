#pragma once
// A non-INVITE client transaction (RFC 3261 section 17.1.2).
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

struct NonInviteClient {
  uint8_t state = 0;
  Hop hop;
  Timers timers;  // copied from the configuration at creation
  ClientKey key;
  std::optional<RawMessage> request;  // as sent (client) or as received (server)
  // Timers E, F and K, in that order.
  ArmedTimers<3> armed;

  std::optional<Instant> next_deadline() const { return armed.earliest(); }
};

}  // namespace tovrek::core
