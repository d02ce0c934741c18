/*
 * Checks the figures a session reports about its received stream: silence, codec, quality estimate
 * and feedback interval. Each test creates a session through the fixture, feeds it RTP if the case
 * needs any, then locks it and asks for statistics at a chosen instant. A test that runs several
 * sessions clears the session table between them. The last test needs no session and checks the
 * impairment figures on which the quality estimate depends.
 */
#include "session_fixture.hpp"

namespace tovrek::engine::testing {

using session::Codec;
using session::MediaSession;
using session::StreamStatistics;

namespace {

class StatisticsTest : public SessionTest {
 protected:
  // In-sequence packets from the peer, so that its source is taken on.
  void receive_from_peer(uint8_t payload_type, uint32_t ticks) {
    // The guard is released when the helper returns, so a test must not hold its own lock on the
    // session while calling it.
    MediaSession::Guard s = MediaSession::lock(*session());
    for (uint16_t i = 0; i < 3; ++i) {
      std::vector<uint8_t> packet(12 + 20, 0);
      packet[0] = 0x80;
      packet[1] = payload_type;
      packet[2] = 0x12;
      packet[3] = static_cast<uint8_t>(0x34 + i);
      // With 160 ticks the timestamps are 5000, 5160 and 5320, beside sequence numbers 0x1234 to
      // 0x1236.
      const uint32_t ts = 5000 + i * ticks;
      packet[4] = ts >> 24, packet[5] = ts >> 16, packet[6] = ts >> 8, packet[7] = static_cast<uint8_t>(ts);
      packet[8] = 0xca, packet[9] = 0xfe, packet[10] = 0xba, packet[11] = 0xbe;
      // 20 ms apart, which matches 160 ticks at 8 kHz and 960 at 48 kHz, so the arrivals show no
      // jitter.
      const Instant elapsed = Instant::from_millis(20 * i);
      auto outcome = s->rtcp.receive_rtp(s->rtp, packet, kPeer, elapsed);
      // The first packet of a new source is on probation (RFC 3550 A.1).
      EXPECT_EQ(outcome.kind, i == 0 ? rtp::RtpReceiveOutcome::Kind::Probation : rtp::RtpReceiveOutcome::Kind::Accepted)
          << i;
    }
  }
};

TEST_F(StatisticsTest, NothingReceivedYet) {
  create(pcmu());
  MediaSession::Guard s = MediaSession::lock(*session());
  const StreamStatistics st = s->statistics(created_at + Duration::from_millis(2500));
  EXPECT_EQ(st.silent_for, Duration::from_millis(2500));
  EXPECT_FALSE(st.voip_metrics);
  EXPECT_EQ(st.codec, Codec::Pcmu);
  EXPECT_EQ(st.quality.received, 0u);
  // A clock reading from before the last arrival reports no silence.
  EXPECT_EQ(s->statistics(created_at - Duration::from_secs(1)).silent_for, Duration::zero());
}

TEST_F(StatisticsTest, QualityEstimateOnlyForCodecsWithKnownImpairment) {
  struct Case {
    bool opus;
    bool computed;
  };
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    tables.media_sessions.clear();
    create(c.opus ? opus() : pcmu());
    receive_from_peer(c.opus ? 111 : 0, c.opus ? 960 : 160);
    MediaSession::Guard s = MediaSession::lock(*session());
    const StreamStatistics st = s->statistics(created_at);
    // The metrics exist for both codecs once packets have arrived; what differs is whether the
    // three scores hold a value or the unavailable mark.
    ASSERT_TRUE(st.voip_metrics) << c.opus;
    EXPECT_EQ(st.voip_metrics->ssrc, 0xcafebabeu);
    for (uint8_t v : {st.voip_metrics->r_factor, st.voip_metrics->mos_lq, st.voip_metrics->mos_cq})
      EXPECT_EQ(v != rtp::kVoipMetricsUnavailable, c.computed) << c.opus << " " << int(v);
  }
}

TEST_F(StatisticsTest, FeedbackFiguresOnlyUnderAvpf) {
  create(pcmu());
  {
    // The inner block ends the guard before the session table is cleared below.
    MediaSession::Guard s = MediaSession::lock(*session());
    const StreamStatistics st = s->statistics(created_at);
    EXPECT_FALSE(st.trr_interval);
    EXPECT_EQ(st.feedback, rtp::FeedbackCounts{});
  }
  tables.media_sessions.clear();
  session::StartExtras extras;
  extras.feedback = rtp::Negotiated{true, Duration::zero(), false};  // a trr-int of zero is agreed all the same
  create(pcmu(), extras);
  MediaSession::Guard s = MediaSession::lock(*session());
  EXPECT_EQ(s->statistics(created_at).trr_interval, Duration::zero());
}

TEST(CodecImpairment, OnlyG711HasG113Figures) {
  for (Codec c : {Codec::Pcmu, Codec::Pcma}) {
    auto i = session::codec_impairment(c);
    ASSERT_TRUE(i);
    EXPECT_EQ(i->ie, 0.0);
    EXPECT_EQ(i->bpl, 25.1);
  }
  // Without figures the function returns nothing, not zeros, which would read as a codec without
  // impairment.
  for (Codec c : {Codec::G722, Codec::G729, Codec::Opus, Codec::L16Narrowband, Codec::L16Wideband})
    EXPECT_FALSE(session::codec_impairment(c));
}

}  // namespace
}  // namespace tovrek::engine::testing
