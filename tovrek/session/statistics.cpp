/*
 * Gathers one call's media figures on request from the session's RTP, RTCP, counters, codec and
 * timers into a single snapshot. Feedback figures are filled in only when an RTCP feedback
 * interval was negotiated, zero included.
 */
#include "tovrek/session/statistics.hpp"

#include "tovrek/session/media_session.hpp"

namespace tovrek::session {

std::optional<rtp::CodecImpairment> codec_impairment(Codec codec) {
  if (codec == Codec::Pcmu || codec == Codec::Pcma) return rtp::CodecImpairment{0.0, 25.1};
  return std::nullopt;
}

StreamStatistics MediaSession::statistics(Instant now) const {
  StreamStatistics s;
  s.quality = rtp.playout_statistics();
  // Zero counts as agreed: only a stream without feedback reports none.
  if (const rtp::FeedbackState* feedback = rtcp.feedback(); feedback && feedback->negotiated.trr_interval) {
    s.trr_interval = feedback->negotiated.trr_interval;
    s.feedback = feedback->counts;
  }
  s.round_trip = rtp.round_trip();
  s.packets_sent = counters.packets_sent;
  s.octets_sent = counters.octets_sent;
  s.fec_recovered = counters.fec_recovered;
  s.codec = codec.codec();
  s.silent_for = now.duration_since(timers.last_received_at);
  // Reads s.codec, so it must stay after the codec is copied above.
  s.voip_metrics = rtcp.quality_metrics(rtp, codec_impairment(s.codec));
  return s;
}

}  // namespace tovrek::session
