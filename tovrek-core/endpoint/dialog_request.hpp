#pragma once
// Writing a request inside a dialog (BYE, re-INVITE, UPDATE, INFO, NOTIFY,
// REFER, PRACK, a refreshing SUBSCRIBE, the ACK of a 2xx) from the parts
// the dialog gives and what the user agent adds through its template, with
// the same Via, compact form and datagram-size rule as requests outside a
// dialog. Nothing is queued here; the caller queues the result.
#include <optional>

#include "tovrek-base/net.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-core/endpoint/build.hpp"
#include "tovrek-core/endpoint/dialog.hpp"
#include "tovrek-core/transaction/hop.hpp"
#include "tovrek-core/endpoint/send_error.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/message/templates.hpp"

namespace tovrek::core {

class Endpoint;

// Draws a branch and writes the request for the hop's transport; a request
// too large for a datagram moves to a TCP transport to the same
// destination (written again for it, same branch) or fails after asking the
// host for one. `body` (else the template's) goes out with the template's
// content type, and without a template as application/sdp.
Result<BuiltRequest, SendError> write_in_dialog(Endpoint& endpoint, const DialogRequestParts& parts, const Hop& hop,
                                                const DialogRequestTemplate* tmpl = nullptr, SharedBytes body = {});

// The request for one transport: its kind and local address in the Via
// with `branch`.
Result<RawMessage, SendError> assemble_in_dialog(const Endpoint& endpoint, const DialogRequestParts& parts,
                                                 TransportId transport, Transport kind, const SocketAddress& local,
                                                 std::string_view branch, const DialogRequestTemplate* tmpl,
                                                 const SharedBytes& body);

// The hop to send `message` on again: `hop` while its transport is bound,
// else `fallback` under the datagram-size rule; none when that fails.
std::optional<Hop> hop_for_resend(Endpoint& endpoint, const Hop& hop, const Hop& fallback, const RawMessage& message);

}  // namespace tovrek::core
