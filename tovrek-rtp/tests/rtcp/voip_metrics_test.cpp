// The XR VoIP Metrics block: its bytes, its reading back, the figures it is
// computed from, and the E-model's R and MOS for worked cases.
#include <gtest/gtest.h>

#include "testing/hex.hpp"
#include "tovrek-rtp/rtcp/voip_metrics.hpp"

namespace tovrek::rtp {
namespace {

using tovrek::testing::hex_of;

constexpr CodecImpairment kG711{0, 25.1};
constexpr double kTenPercent = 25.0 * 100 / 256;  // loss_rate 25 of 256

TEST(EModel, TenPercentLossOnG711) {
  const CallQuality q = estimate_call_quality(kG711, kTenPercent, 1.0, 50);
  EXPECT_EQ(q, (CallQuality{67, 127, 34, 34}));
}

TEST(EModel, DelayLowersOnlyTheConversationalFigures) {
  const CallQuality q = estimate_call_quality(kG711, kTenPercent, 1.0, 200);
  EXPECT_EQ(q, (CallQuality{64, 127, 34, 33}));
}

TEST(EModel, WithoutImpairmentEverythingIsUnavailable) {
  EXPECT_EQ(estimate_call_quality(std::nullopt, 0, 1.0, 0), (CallQuality{127, 127, 127, 127}));
}

TEST(EModel, LosslessShortDelayIsTheBestFigure) {
  // R = 93.2: MOS 1 + 3.262 + 93.2 x 33.2 x 6.8 x 7e-6 = 4.41.
  EXPECT_EQ(estimate_call_quality(kG711, 0, 1.0, 20), (CallQuality{93, 127, 44, 44}));
  // Everything lost: R = 93.2 - 95 x 100 / (100 + 25.1) is still above 0.
  const CallQuality all = estimate_call_quality(kG711, 100, 1.0, 20);
  EXPECT_EQ(all.r_factor, 17);
  EXPECT_EQ(all.mos_lq, 12);  // 1 + 0.604 - 0.427
}

TEST(XrVoipMetrics, WritesAndReadsBackEveryField) {
  VoipMetricsBlock b;
  b.ssrc = 0xA1A2A3A4;
  b.loss_rate = 1;
  b.discard_rate = 2;
  b.burst_density = 3;
  b.gap_density = 4;
  b.burst_duration_ms = 0x0506;
  b.gap_duration_ms = 0x0708;
  b.round_trip_delay_ms = 0x090A;
  b.end_system_delay_ms = 0x0B0C;
  b.signal_level_dbm0 = -20;
  b.noise_level_dbm0 = 127;
  b.rerl_db = 127;
  b.gmin = 16;
  b.r_factor = 67;
  b.ext_r_factor = 127;
  b.mos_lq = 34;
  b.mos_cq = 33;
  b.rx_config = RxConfig{PlcKind::Standard, JitterBufferKind::Adaptive, 5};
  b.jb_nominal_ms = 40;
  b.jb_maximum_ms = 60;
  b.jb_abs_max_ms = 1000;
  Bytes out(44);
  ASSERT_EQ(write_xr_voip_metrics(0x01020304, b, out), 44u);
  EXPECT_EQ(hex_of(out),
            "80cf000a01020304" "07000008" "a1a2a3a4" "01020304" "05060708090a0b0c"
            "ec7f7f10437f2221" "f500" "0028003c03e8");
  auto back = first_voip_metrics(ByteSpan(out).subspan(8));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, b);

  Bytes small(43);
  EXPECT_EQ(write_xr_voip_metrics(1, b, small).error(),
            RtcpWriteError::of(RtcpWriteError::Kind::BufferTooSmall, 44, 43));
}

TEST(XrVoipMetrics, FirstBlockWalk) {
  // A type 4 block of one word, then the VoIP Metrics block.
  Bytes blocks = {0x04, 0x00, 0x00, 0x01, 0, 0, 0, 0};
  Bytes packet(44);
  VoipMetricsBlock b;
  b.ssrc = 9;
  (void)write_xr_voip_metrics(1, b, packet);
  blocks.insert(blocks.end(), packet.begin() + 8, packet.end());
  ASSERT_TRUE(first_voip_metrics(blocks));
  EXPECT_EQ(first_voip_metrics(blocks)->ssrc, 9u);

  // A type 7 block shorter than 8 words is not read, nor one past the end.
  const Bytes short7 = {0x07, 0x00, 0x00, 0x01, 0, 0, 0, 9};
  EXPECT_FALSE(first_voip_metrics(short7));
  Bytes overrun = blocks;
  overrun[3] = 0x09;  // the first block now claims more than there is
  EXPECT_FALSE(first_voip_metrics(overrun));
}

VoipMetricsInputs lossless_pcmu(uint64_t frames) {
  VoipMetricsInputs in;
  in.ssrc = 0xFACE;
  in.lost_run = 1;
  in.xr_expected = frames;
  in.frame_duration = 160;
  in.clock_rate = 8000;
  in.max_depth = 50;
  in.target_delay = Duration::from_millis(40);
  in.delay = Duration::from_millis(60);
  return in;
}

TEST(XrVoipMetrics, CallWithoutLosses) {
  const VoipMetricsBlock b = compute_voip_metrics(lossless_pcmu(500), kG711);
  EXPECT_EQ(b.ssrc, 0xFACEu);
  EXPECT_EQ(b.loss_rate, 0);
  EXPECT_EQ(b.discard_rate, 0);
  EXPECT_EQ(b.burst_density, 0);
  EXPECT_EQ(b.gap_density, 0);
  EXPECT_EQ(b.burst_duration_ms, 0);
  EXPECT_EQ(b.gap_duration_ms, 500 * 20);
  EXPECT_EQ(b.round_trip_delay_ms, 0);
  EXPECT_EQ(b.end_system_delay_ms, 60);
  EXPECT_EQ(b.signal_level_dbm0, 127);
  EXPECT_EQ(b.noise_level_dbm0, 127);
  EXPECT_EQ(b.rerl_db, 127);
  EXPECT_EQ(b.gmin, 16);
  EXPECT_EQ(b.rx_config, (RxConfig{PlcKind::Unspecified, JitterBufferKind::Adaptive, 0}));
  EXPECT_EQ(b.jb_nominal_ms, 40);
  EXPECT_EQ(b.jb_maximum_ms, 60);
  EXPECT_EQ(b.jb_abs_max_ms, 1000);
  EXPECT_EQ(b.r_factor, 93);
  EXPECT_EQ(compute_voip_metrics(lossless_pcmu(4000), kG711).gap_duration_ms, 65535);
}

TEST(XrVoipMetrics, LossesGiveRatesDensitiesAndDurations) {
  VoipMetricsInputs in = lossless_pcmu(100);
  in.xr_lost = 10;
  in.xr_discarded = 1;
  // Two bursts: c13 = 2 burst starts, c23 = 3 lost within bursts, c22 = 4 received in bursts,
  // c11 = 80 received in gaps, c14 = 1 isolated loss in a gap, c33 = 2.
  in.c11 = 80;
  in.c13 = 2;
  in.c14 = 1;
  in.c22 = 4;
  in.c23 = 3;
  in.c33 = 2;
  in.round_trip = Duration::from_millis(30);
  in.remote_end_system_delay_ms = 70;
  const VoipMetricsBlock b = compute_voip_metrics(in, kG711);
  EXPECT_EQ(b.loss_rate, 25);     // 10 x 256 / 100
  EXPECT_EQ(b.discard_rate, 2);   // 256 / 100
  EXPECT_EQ(b.gap_density, 3);    // 256 / 81
  // p32 = 3 / 7, p23 = 1 - 4 / 7 = 3 / 7: density 128.
  EXPECT_EQ(b.burst_density, 128);
  EXPECT_EQ(b.gap_duration_ms, (80 + 1 + 2) * 20 / 2);
  EXPECT_EQ(b.burst_duration_ms, (80 + 1 + 2 + 4 + 3 + 2 + 3 + 2) * 20 / 2 - (80 + 1 + 2) * 20 / 2);
  EXPECT_EQ(b.round_trip_delay_ms, 30);
  // Ppl = 27 x 100 / 256, one-way (30 + 60 + 70) / 2 = 80 ms: no delay impairment.
  EXPECT_EQ(b.r_factor, estimate_call_quality(kG711, 27.0 * 100 / 256, 1.0, 80).r_factor);
  EXPECT_EQ(compute_voip_metrics(in, std::nullopt).mos_cq, 127);
}

TEST(XrVoipMetrics, NothingExpectedAndNoClock) {
  VoipMetricsInputs in;
  const VoipMetricsBlock b = compute_voip_metrics(in, kG711);
  EXPECT_EQ(b.loss_rate, 0);
  EXPECT_EQ(b.gap_duration_ms, 0);
  EXPECT_EQ(b.end_system_delay_ms, 0);
  EXPECT_EQ(b.jb_abs_max_ms, 0);
  in.xr_lost = UINT64_MAX;
  in.xr_expected = 1;
  EXPECT_EQ(compute_voip_metrics(in, kG711).loss_rate, 255);
}

}  // namespace
}  // namespace tovrek::rtp
