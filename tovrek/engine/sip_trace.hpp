#pragma once
// The SIP trace: at trace level every SIP message the stack sends or
// receives becomes one "sip" line. Pseudonymised like every line unless the
// diagnostic trace is on, which shows whole messages and real addresses with
// only credentials and keys removed.
#include <cstdint>
#include <optional>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/net.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek/engine/log.hpp"

namespace tovrek::engine {

enum class TraceDirection : uint8_t { Received, Sent };

// One trace line; `peer` is absent for a stream connection whose address
// the caller does not know. The byte count is the message's length on the wire.
void sip_trace_line(LogState& log, TraceDirection direction, const std::optional<SocketAddress>& peer,
                    ByteSpan message, Instant now);
// Datagrams, transmitted messages and framed stream messages whose peer is known.
void trace_sip_message(LogState& log, TraceDirection direction, const SocketAddress& peer, ByteSpan message,
                       Instant now);
// Framed stream messages without an address.
void trace_sip_stream(LogState& log, TraceDirection direction, ByteSpan message, Instant now);

// The message with credentials and keys removed, as text with bytes that are
// not UTF-8 replaced.
std::string scrub_raw_message(ByteSpan message);

}  // namespace tovrek::engine
