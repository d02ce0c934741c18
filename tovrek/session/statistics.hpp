#pragma once
// One call's media snapshot: what the playout buffer saw, how long nothing has
// arrived, the RTCP round trip, RTP/AVPF feedback, what was sent, and the RFC
// 3611 VoIP metrics this end would report.
#include <cstdint>
#include <optional>

#include "tovrek-base/time.hpp"
#include "tovrek-rtp/playout/types.hpp"
#include "tovrek-rtp/rtcp/feedback.hpp"
#include "tovrek-rtp/rtcp/voip_metrics.hpp"
#include "tovrek/session/codec.hpp"

namespace tovrek::session {

struct StreamStatistics {
  rtp::Quality quality;
  Duration silent_for;
  std::optional<Duration> round_trip;
  // Present exactly when the stream runs AVPF feedback; the counters are zero otherwise.
  std::optional<Duration> trr_interval;
  rtp::FeedbackCounts feedback;
  uint64_t packets_sent = 0;
  uint64_t octets_sent = 0;  // payload octets
  uint64_t fec_recovered = 0;
  std::optional<rtp::VoipMetricsBlock> voip_metrics;
  Codec codec = Codec::Pcmu;

  // 100 for a flawless call, 0 for an unusable one; not a MOS. Loss, round
  // trip and playout delay each take it to 0 alone (20 %, 0.8 s, 0.5 s).
  float score() const;
};

// G.113's figures with loss concealment for G.711; none for the others, whose
// R factor and MOS then stay unavailable.
std::optional<rtp::CodecImpairment> codec_impairment(Codec codec);

}  // namespace tovrek::session
