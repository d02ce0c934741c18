// Text forms of stream statistics.
#include "tovrek-rtp/stats_text.hpp"

#include <gtest/gtest.h>

namespace tovrek::rtp {
namespace {

TEST(StatsText, AVoipMetricsBlockPrintsItsLevelsSigned) {
  VoipMetricsBlock b;
  b.ssrc = 0x1234;
  b.signal_level_dbm0 = -20;
  b.noise_level_dbm0 = -70;
  b.rx_config = RxConfig{PlcKind::Enhanced, JitterBufferKind::Adaptive, 5};
  EXPECT_EQ(text_form(b),
            "VoipMetricsBlock { ssrc: 4660, loss_rate: 0, discard_rate: 0, burst_density: 0, gap_density: 0, "
            "burst_duration_ms: 0, gap_duration_ms: 0, round_trip_delay_ms: 0, end_system_delay_ms: 0, "
            "signal_level_dbm0: -20, noise_level_dbm0: -70, rerl_db: 127, gmin: 16, r_factor: 127, ext_r_factor: "
            "127, mos_lq: 127, mos_cq: 127, rx_config: RxConfig { plc: Enhanced, jba: Adaptive, jb_rate: 5 }, "
            "jb_nominal_ms: 0, jb_maximum_ms: 0, jb_abs_max_ms: 0 }");
}

TEST(StatsText, QualityPrintsItsLossRateAsAShortestFloat) {
  Quality q;
  q.received = 100;
  q.delay = Duration::from_millis(60);
  q.jitter = Duration::from_micros(2500);
  q.loss_rate = 0.5f;
  EXPECT_EQ(text_form(q),
            "Quality { received: 100, lost: 0, discarded_late: 0, discarded_overflow: 0, duplicates: 0, reordered: 0, "
            "shrunk: 0, stretched: 0, underruns: 0, silenced: 0, delay: 60ms, target_delay: 0ns, jitter: 2.5ms, "
            "loss_rate: 0.5 }");
  q.loss_rate = 0.0f;
  EXPECT_NE(text_form(q).find("loss_rate: 0.0 }"), std::string::npos);
  EXPECT_EQ(text_form(Negotiated{true, Duration::from_secs(1), false}),
            "Negotiated { generic_nack: true, trr_interval: Some(1s), reduced_size: false }");
  EXPECT_EQ(text_form(FeedbackCounts{1, 2, 3, 4, 5, 6, 7}),
            "FeedbackCounts { nacks_sent: 1, packets_nacked: 2, nacks_received: 3, packets_asked_for: 4, "
            "early_packets: 5, reduced_size_packets: 6, suppressed: 7 }");
}

}  // namespace
}  // namespace tovrek::rtp
