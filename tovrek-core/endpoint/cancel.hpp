#pragma once
// CANCEL of an INVITE this end placed (RFC 3261 section 9.1), with an
// optional Reason (RFC 3326). Endpoint::cancel and Endpoint::cancel_with_reason
// are the user agent's entries; a CANCEL asked for before any provisional
// response waits for the first one, and the response handling sends it then.
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/endpoint/cancel_error.hpp"
#include "tovrek-core/transaction/id.hpp"

namespace tovrek::core {

class Endpoint;

// Builds the CANCEL from the stored INVITE (its first Via, From, To as sent,
// Call-ID, CSeq number, Max-Forwards or 70, every Route, and the stored
// Reason), starts its non-INVITE client transaction on the INVITE's hop,
// queues it, marks the INVITE cancelled and raises CancelSent. A CANCEL
// already under way for the INVITE makes this a success that sends nothing.
Result<void, CancelError> send_cancel(Endpoint& endpoint, InviteClientHandle invite, Instant now);

}  // namespace tovrek::core
