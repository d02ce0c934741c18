#pragma once
// What signalling reads from a call's two session descriptions without the
// media side: the far end's hold, whether a new offer only repeats the
// current streams, the answer the call gives such an offer itself, and the
// next offer it sends.
#include <optional>
#include <vector>

#include "tovrek-core/sdp/model.hpp"
#include "tovrek-core/sdp/offer_answer.hpp"
#include "tovrek-ua/call/records.hpp"

namespace tovrek::ua {

// A description's text as a message body carries it, written once.
core::SharedBytes written_bytes(const core::sdp::SessionDescription& description);

// The far end holds the call: it has a line with a port, and every such
// line is sendonly or inactive, or sends to 0.0.0.0 or ::.
bool remote_hold(const core::sdp::SessionDescription& remote);

// Stores the far end's description and its hold.
void apply_remote_description(CallRecord& call, core::sdp::SessionDescription remote);

// A call's description as the events that report it carry it; none for none.
core::sdp::SharedDescription shared_description(const std::optional<core::sdp::SessionDescription>& description);

// The direction this end wants on media line `index`: its first
// description's, or sendrecv beyond them; while held, sendonly or inactive.
core::sdp::Direction hold_direction(const CallRecord& call, size_t index, bool hold);

// Whether the offer repeats the far end's current streams (same ICE
// credentials, media, formats in order, protocol, a=crypto presence) and
// is not a secure profile, so the call can answer it by itself.
bool same_session(const CallRecord& call, const core::sdp::SessionDescription& offer);

// The attributes an automatic answer copies from the local line.
std::vector<core::sdp::Attribute> answer_attribute_copies(const core::sdp::MediaDescription& local,
                                                          const core::sdp::MediaDescription& offered);

// The answer from the local description; none without one, without a
// connection to give, or when the builder refuses. Takes the next version.
std::optional<core::sdp::SessionDescription> auto_answer(CallRecord& call, const core::sdp::SessionDescription& offer,
                                                         bool local_hold);

// A copy of the local description at the next version, with the hold
// rule's directions and a=setup:actpass on DTLS lines; none without one.
std::optional<core::sdp::SessionDescription> next_local_offer(CallRecord& call, bool hold);

// Replaces the line's direction attributes by one for `direction`, last.
void set_direction_attribute(core::sdp::MediaDescription& media, core::sdp::Direction direction);

}  // namespace tovrek::ua
