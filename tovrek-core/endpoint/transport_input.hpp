#pragma once
// What the user agent hands the endpoint about its SIP transports: one
// variant per report of the host. The bytes are borrowed for the call.
#include <optional>
#include <variant>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-core/diag/transport_failure.hpp"
#include "tovrek-core/transaction/hop.hpp"
#include "tovrek-core/transport.hpp"

namespace tovrek::core {

namespace transport_input {

// One UDP datagram, or one SIP message taken out of a WebSocket frame.
struct Datagram {
  SocketAddress source;  // where the bytes came from
  SocketAddress local;   // where they arrived
  ByteSpan bytes;
  TransportId transport = 0;
};
// Bytes read from a TCP or TLS connection, in any slicing.
struct StreamBytes {
  ByteSpan bytes;
  TransportId transport = 0;
};
struct StreamClosed {
  TransportId transport = 0;
};
// A transport was bound (the main one at stack creation, others later).
struct Bound {
  SocketAddress local;
  std::optional<SocketAddress> remote;  // a connected transport's peer
  TransportId transport = 0;
  Transport kind = Transport::Udp;
};
struct Failed {
  TransportId transport = 0;
  TransportFailureReason reason = TransportFailureReason::Other;
};

}  // namespace transport_input

using TransportInput = std::variant<transport_input::Datagram, transport_input::StreamBytes,
                                    transport_input::StreamClosed, transport_input::Bound, transport_input::Failed>;

// The transport an input is about.
TransportId input_transport(const TransportInput& input);

}  // namespace tovrek::core
