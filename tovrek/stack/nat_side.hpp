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
#include "tovrek-base/secret.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-nat/turn/errors.hpp"
#include "tovrek/engine/network_side.hpp"
#include "tovrek/engine/turn_relays.hpp"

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
  engine::TurnTransport transport = engine::TurnTransport::Udp;
};

// The TURN server a stack relays through.
struct TurnServer {
  SocketAddress server;
  SecretBytes username;
  SecretBytes password;
  engine::TurnTransport transport = engine::TurnTransport::Udp;
};

// What the stack knows of one local socket's mapping and relay.
struct SocketNatStatus {
  enum class Mapping : uint8_t { None, Pending, Unanswered, Mapped };
  enum class Relay : uint8_t { NoRelayServer, Pending, Present, None };
  Mapping mapping = Mapping::None;
  SocketAddress mapped;  // Mapped
  Relay relay = Relay::NoRelayServer;
  std::optional<engine::TurnTransport> relay_transport;  // none without a TURN server
};

// The next datagram for a media socket: its mapping request first, then
// relay and ICE traffic. The bytes stay the stack's until it is sent.
struct StunTransmit {
  const Bytes* bytes = nullptr;
  SocketAddress local;
  SocketAddress destination;
  engine::TurnTransport transport = engine::TurnTransport::Udp;
};

// Why the stack refused a NAT command.
struct NatRefusal {
  enum class Kind : uint8_t {
    NoNat,             // the stack asks no STUN server
    SignallingSocket,  // the socket is a signalling socket, mapped while bound
    RelayNeedsStun,    // the STUN servers cannot all go while a TURN server relays
    NotAsked,          // no TURN connection was asked for the socket
    NotOpen,           // the socket has no open TURN connection
    StreamBroken,      // the TURN connection broke framing; its relay is lost
    NotTaken,          // a datagram neither the servers nor a call take
  };
  Kind kind = Kind::NoNat;
  nat::TurnStreamError stream;  // StreamBroken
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
  // Drops the media request queued for `local`, if any.
  void forget_media_stun(const SocketAddress& local);

  // The mappings' and relays' timers, then the routing of what they queued.
  void handle_timeout(engine::NetworkSide& network, Instant now);
  // The mappings' and relays' earliest deadline.
  std::optional<Instant> next_deadline(const engine::NetworkSide& network) const;
  // Every mapping request the network side queued to its road (a signalling
  // socket's beside the SIP messages, any other on the media road), then
  // the relays' messages to the relay queue.
  void route(engine::NetworkSide& network);
};

}  // namespace tovrek::stack
