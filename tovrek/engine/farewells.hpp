#pragma once
// The last RTCP packets of finished calls (their goodbyes), held until the
// poll hands them to the host. The first queue goes over UDP; the second
// names the signalling-style transport each packet leaves over.
#include <cstdint>
#include <deque>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-core/transport.hpp"

namespace tovrek::engine {

struct Farewell {
  uint32_t call = 0;
  Bytes bytes;
  SocketAddress destination;
};

struct StreamFarewell {
  Farewell packet;
  core::Transport protocol = core::Transport::Udp;
};

struct FarewellQueues {
  std::deque<Farewell> datagrams;
  std::deque<StreamFarewell> streams;
};

}  // namespace tovrek::engine
