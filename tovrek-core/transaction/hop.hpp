#pragma once
// Where a message goes, and a message on its way out. Every transaction,
// stored ACK and held request keeps its hop; the outbound queue carries the
// hop together with the bytes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-core/transport.hpp"

namespace tovrek::core {

// Chosen by the user agent when it binds a transport.
using TransportId = uint32_t;

struct Hop {
  SocketAddress destination;
  // The address to send from (a response leaves from where its request
  // arrived, RFC 3581 section 4); absent means the transport's own.
  std::optional<SocketAddress> source;
  TransportId transport = 0;
  Transport protocol = Transport::Udp;

  // What a lookup answers for a transaction that does not exist:
  // 192.0.2.0 port 0, no source, transport 0xFFFFFFFF, UDP.
  static Hop placeholder();
  bool operator==(const Hop&) const = default;
};

// "UDP 192.0.2.1:5060 via transport 3" (with " from <source>" when set).
std::string to_string(const Hop& hop);

using SharedBytes = std::shared_ptr<const Bytes>;

struct OutboundMessage {
  SocketAddress destination;
  std::optional<SocketAddress> source;
  SharedBytes bytes;
  TransportId transport = 0;
  Transport protocol = Transport::Udp;

  static OutboundMessage from_hop(const Hop& hop, SharedBytes bytes) {
    return {hop.destination, hop.source, std::move(bytes), hop.transport, hop.protocol};
  }
  Hop hop() const { return {destination, source, transport, protocol}; }
  // The same message carrying other bytes (a WebSocket frame around it, say).
  OutboundMessage with_bytes(SharedBytes other) && {
    bytes = std::move(other);
    return std::move(*this);
  }
  ByteSpan view() const { return bytes ? ByteSpan(*bytes) : ByteSpan(); }
};

}  // namespace tovrek::core
