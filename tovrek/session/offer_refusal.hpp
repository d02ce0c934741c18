#pragma once
// Offers this end cannot serve as they stand, found before anything is
// answered: DTLS-SRTP and ICE here run RTP and RTCP on one port, so an offer
// that keeps RTCP apart is refused with a 488 saying why (or answered without
// ICE where ICE is only offered), never answered 200 and then failed.
#include <optional>
#include <string>

#include "tovrek-core/sdp/model.hpp"
#include "tovrek/session/media_error.hpp"
#include "tovrek/session/media_profile.hpp"

namespace tovrek::session {

// The section keeps RTCP on a port of its own: no rtcp-mux, and RTCP not
// switched off by b=RS:0 and b=RR:0.
bool rtcp_kept_apart(const core::sdp::SessionDescription& session, const core::sdp::MediaDescription& media);

// ICE would run with the offer under the profile while the offer's first
// live section keeps RTCP apart.
bool ice_offer_keeps_rtcp_apart(const MediaProfile& profile, const core::sdp::SessionDescription& offer);

// Why an answer that refused every stream cannot go to an offer with a live
// one: DtlsNeedsRtcpMux when a DTLS-SRTP section was refused for its RTCP,
// else StreamRefused; none when the answer has a live section or the offer
// had none.
std::optional<MediaError> refused_answer(const core::sdp::SessionDescription& offer,
                                         const core::sdp::SessionDescription& answer, bool dtls_here);

// The 488 Warning text of a refusal: the sentence the refused offer's error
// says to the host (for the RTCP refusals, what the offer did).
std::string refusal_warning(const MediaError& error);

}  // namespace tovrek::session
