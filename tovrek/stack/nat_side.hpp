#pragma once
// The stack's side of NAT traversal, present only while it asks STUN
// servers: which local sockets are signalling sockets, and the queues that
// sort the engine's STUN and TURN traffic into the two roads out of the
// library (signalling STUN beside the SIP messages, media STUN and relay
// traffic on the media road). The mappings, relays and TURN connection sets
// themselves are the engine's (engine.network).
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"

namespace tovrek::stack {

struct SignallingStun {
  Bytes bytes;
  SocketAddress destination;
  uint32_t transport = 0;
};

struct MediaStun {
  Bytes bytes;
  SocketAddress local;
  SocketAddress destination;
};

struct RelayDatagram {
  Bytes bytes;
  SocketAddress local;
  SocketAddress destination;
  uint32_t protocol = 0;  // the host's transport number: UDP, TCP or TLS
};

struct NatSide {
  // Local socket to transport number; a number has at most one socket.
  std::map<SocketAddress, uint32_t> signalling_sockets;
  std::deque<SignallingStun> signalling_stun;
  // At most one request per local socket: the newest.
  std::deque<MediaStun> media_stun;
  std::deque<RelayDatagram> relay;
  // Sockets whose TURN connection was asked of the host and is not open yet.
  std::set<SocketAddress> turn_asked;

  std::optional<uint32_t> signalling_transport(const SocketAddress& socket) const;
};

}  // namespace tovrek::stack
