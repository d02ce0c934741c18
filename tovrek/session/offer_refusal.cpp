/*
 * Compares an offer with what this end can run and names the reason for a refusal. Both checks
 * judge RTCP by rtcp_kept_apart, but look at different sections: the ICE one at the offer's first
 * live section, the DTLS one at every live audio section with a fingerprint. refusal_warning then
 * turns the error into text.
 */
#include "tovrek/session/offer_refusal.hpp"

#include <algorithm>

#include "tovrek/session/ice_setup.hpp"

namespace tovrek::session {

bool rtcp_kept_apart(const core::sdp::SessionDescription& session, const core::sdp::MediaDescription& media) {
  return !media.has_rtcp_mux() && !core::sdp::rtcp_disabled(session.bandwidths, media.bandwidths);
}

bool ice_offer_keeps_rtcp_apart(const MediaProfile& profile, const core::sdp::SessionDescription& offer) {
  if (profile.ice_policy == IcePolicy::Off) return false;
  const core::sdp::MediaDescription* live = first_live_section(offer);
  if (!live || !rtcp_kept_apart(offer, *live)) return false;
  return usable_peer_ice(offer, profile.ice_policy == IcePolicy::Lite, false).has_value();
}

std::optional<MediaError> refused_answer(const core::sdp::SessionDescription& offer,
                                         const core::sdp::SessionDescription& answer, bool dtls_here) {
  if (!first_live_section(offer) || first_live_section(answer)) return std::nullopt;
  // Without DTLS at this end RTCP was not the cause, so the same offer ends as StreamRefused.
  const bool dtls_apart = dtls_here && std::any_of(offer.media.begin(), offer.media.end(), [&](const auto& m) {
                            return m.media == "audio" && m.port != 0 && m.is_secure() &&
                                   m.has_attribute("fingerprint") && rtcp_kept_apart(offer, m);
                          });
  if (dtls_apart) return MediaError::offer_keeps_rtcp_apart(MediaError::Kind::DtlsNeedsRtcpMux);
  return MediaError::of(MediaError::Kind::StreamRefused);
}

std::string refusal_warning(const MediaError& error) {
  switch (error.kind) {
    // The error is built anew from its kind, so nothing else it carried reaches the text.
    case MediaError::Kind::DtlsNeedsRtcpMux:
    case MediaError::Kind::IceNeedsRtcpMux: return to_string(MediaError::offer_keeps_rtcp_apart(error.kind));
    default: return to_string(error);
  }
}

}  // namespace tovrek::session
