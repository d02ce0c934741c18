#pragma once
// What the agent's input path knows of the transports, and where the input
// in hand came from; usages read it through their context.
#include <cstdint>
#include <optional>

#include "tovrek-base/net.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/transaction/hop.hpp"
#include "tovrek-ua/agent/table.hpp"

namespace tovrek::ua {

// A bound transport as the input path saw it: its local address and the
// protocol byte of its kind.
struct BoundTransport {
  SocketAddress local;
  uint8_t protocol = 0;
};

struct InputContext {
  Table<core::TransportId, BoundTransport> bound;
  Table<core::TransportId, SocketAddress> far_ends;
  // Where the input being handled arrived: none when not known.
  std::optional<BoundTransport> local_side;
};

struct Flows {
  // Set while requests wait for a stream transport.
  std::optional<Instant> stream_wait_deadline;
};

}  // namespace tovrek::ua
