#pragma once
// Building requests outside a dialog, and the rules every request this end
// sends shares: the compact rewrite and the datagram-size rule of RFC 3261
// section 18.1.1 (a request too large for a UDP datagram moves to a TCP
// transport to the same destination, or the host is asked to open one and
// the request fails).
#include <cstdint>
#include <optional>
#include <string_view>

#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-core/auth/digest.hpp"
#include "tovrek-core/transaction/hop.hpp"
#include "tovrek-core/endpoint/send_error.hpp"
#include "tovrek-core/message/build_error.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/message/templates.hpp"

namespace tovrek::core {

class Endpoint;

// A written request and the hop it leaves on.
struct BuiltRequest {
  RawMessage message;
  Hop hop;
};

// Turns a template into the request's bytes and hop. Draws the From tag
// (only when the From has none), the Call-ID (only when the template has
// none) and the branch, in that order; writes Via, From, To, Call-ID, CSeq,
// Max-Forwards, this end's Supported (INVITE only, with 100rel), Route,
// Contact, the cached credentials (with `credentials`) and the template's
// fields. Refuses a sips: request on a transport that is neither TLS nor
// WSS. Records the transport decisions; may raise TransportWanted.
Result<BuiltRequest, SendError> build_request(Endpoint& endpoint, const RequestTemplate& tmpl,
                                              const Credentials* credentials = nullptr);

// The message rewritten in compact form when the configuration asks for it
// on this hop (Allow left out as well when even the compact form is over
// the datagram limit); the message unchanged otherwise.
Result<RawMessage, BuildError> compact_request(Endpoint& endpoint, RawMessage message, const Hop& hop);

// The size rule for a request of `size` bytes on `hop`: none when the hop
// stands (not UDP, the request fits, or it may stay on UDP), a TCP hop to
// the same destination, or NeedsStreamTransport.
Result<std::optional<Hop>, SendError> stream_hop(Endpoint& endpoint, const Hop& hop, uint64_t size,
                                                 std::string_view call_id);

// Whether an oversize request may still go over UDP: its destination
// refused streams, it is within datagram_without_stream_bytes and no TCP
// transport to it exists.
bool datagram_fallback(Endpoint& endpoint, const Hop& hop, uint64_t size, std::string_view call_id);

// A TCP transport to the destination, or (after asking the host for one
// with TransportWanted) NeedsStreamTransport.
Result<TransportId, SendError> need_stream(Endpoint& endpoint, const SocketAddress& destination, uint64_t size,
                                           std::string_view call_id);

}  // namespace tovrek::core
