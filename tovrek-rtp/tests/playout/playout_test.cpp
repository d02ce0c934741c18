#include "tovrek-rtp/playout/playout.hpp"

#include <array>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace tovrek::rtp {
namespace {

using FK = PlayoutFrame::Kind;
using IK = InsertOutcome::Kind;

constexpr uint32_t kRate = 8000;
constexpr uint32_t kFrame = 160;

struct Feed {
  std::array<uint8_t, 160> payload{};

  RtpHeader header(uint16_t seq, uint32_t ts, bool marker = false) {
    RtpHeader h;
    payload[0] = static_cast<uint8_t>(seq);
    h.payload = ByteSpan(payload.data(), payload.size());
    h.sequence = seq;
    h.timestamp = ts;
    h.payload_type = 0;
    h.marker = marker;
    return h;
  }
};

// Arrival exactly on the packet's timestamp plus `late` frames.
Duration on_time(uint32_t ts, uint32_t late_frames = 0) {
  return Duration::from_micros(uint64_t{ts + late_frames * kFrame} * 1'000'000 / kRate);
}

PlayoutConfig config(uint16_t capacity = 100, uint16_t min = 1, uint16_t initial = 1, uint16_t max = 25) {
  return PlayoutConfig{kFrame, capacity, min, initial, max};
}

TEST(PlayoutLimits, AllZeroConfigGivesOneSlotAndOneFrame) {
  Playout p(0, PlayoutConfig{});
  EXPECT_EQ(p.capacity(), 1);
  EXPECT_EQ(p.max_depth(), 1);
  EXPECT_EQ(p.min_depth(), 1);
  EXPECT_EQ(p.target(), 1);
  EXPECT_EQ(p.frame_duration(), 1u);
  EXPECT_EQ(p.clock_rate(), 1u);
}

TEST(PlayoutLimits, CapacityAndMaximumAreClamped) {
  Playout big(kRate, PlayoutConfig{kFrame, 600, 1, 2, 25});
  EXPECT_EQ(big.capacity(), 512);
  Playout p(kRate, PlayoutConfig{kFrame, 100, 200, 300, 600});
  EXPECT_EQ(p.max_depth(), 99);
  EXPECT_EQ(p.min_depth(), 99);
  EXPECT_EQ(p.target(), 99);
  Playout call(kRate, call_playout_config(kFrame));
  EXPECT_EQ(call.capacity(), 100);
  EXPECT_EQ(call.target(), 2);
  EXPECT_EQ(call.max_depth(), 25);
}

TEST(PlayoutLimits, ClampViolationIsABrokenInvariant) {
  try {
    clamp_depth(1, 5, 3);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "min > max. min = 5, max = 3");
  }
}

TEST(PlayoutInsert, FirstPacketFixesThePlayoutPointAndOneBehindIsLate) {
  Playout p(kRate, config());
  Feed f;
  EXPECT_EQ(p.insert(f.header(500, 0), on_time(0)), (InsertOutcome{IK::Accepted, 0}));
  EXPECT_EQ(p.head_sequence(), 500);
  EXPECT_EQ(p.insert(f.header(499, 0), on_time(0)).kind, IK::Late);
  EXPECT_EQ(p.counters().discarded_late, 1u);
  ASSERT_TRUE(p.peek());
  EXPECT_EQ(p.peek()->sequence, 500);
}

TEST(PlayoutInsert, DuplicateIsRefused) {
  Playout p(kRate, config());
  Feed f;
  p.insert(f.header(7, 0), on_time(0));
  EXPECT_EQ(p.insert(f.header(7, 0), on_time(0)).kind, IK::Duplicate);
  EXPECT_EQ(p.counters().duplicates, 1u);
  EXPECT_EQ(p.counters().received, 1u);
  EXPECT_EQ(p.occupied(), 1);
}

TEST(PlayoutInsert, PacketOneWindowAheadFlushesTheHeadSlot) {
  Playout p(kRate, config());
  Feed f;
  p.insert(f.header(0, 0), on_time(0));
  EXPECT_EQ(p.insert(f.header(100, 100 * kFrame), on_time(100 * kFrame)), (InsertOutcome{IK::Accepted, 1}));
  EXPECT_EQ(p.head_sequence(), 1);
  EXPECT_EQ(p.counters().discarded_overflow, 1u);
  EXPECT_EQ(p.counters().lost, 0u);
  EXPECT_EQ(p.xr().xr_discarded, 1u);

  // Ahead again with an empty head: a loss, not a flush.
  EXPECT_EQ(p.insert(f.header(101, 101 * kFrame), on_time(101 * kFrame)), (InsertOutcome{IK::Accepted, 0}));
  EXPECT_EQ(p.counters().lost, 1u);
  EXPECT_TRUE(p.is_lost(1));
}

TEST(PlayoutInsert, LateArrivalOfALostFrameMovesItFromLostToDiscarded) {
  Playout p(kRate, config(100));
  Feed f;
  p.insert(f.header(0, 0), on_time(0));
  p.insert(f.header(105, 105 * kFrame), on_time(105 * kFrame));  // jump of 6: seq 0 flushed, 1..5 lost
  EXPECT_EQ(p.xr().xr_lost, 5u);
  EXPECT_EQ(p.insert(f.header(3, 3 * kFrame), on_time(105 * kFrame)).kind, IK::Late);
  EXPECT_EQ(p.xr().xr_lost, 4u);
  EXPECT_EQ(p.xr().xr_discarded, 2u);
  EXPECT_FALSE(p.is_lost(3));
}

TEST(PlayoutInsert, ReorderedPacketIsCounted) {
  Playout p(kRate, config());
  Feed f;
  p.insert(f.header(10, 0), on_time(0));
  p.insert(f.header(12, 2 * kFrame), on_time(2 * kFrame));
  EXPECT_EQ(p.insert(f.header(11, kFrame), on_time(2 * kFrame)).kind, IK::Accepted);
  EXPECT_EQ(p.counters().reordered, 1u);
  EXPECT_EQ(p.highest_sequence(), 12);
}

TEST(PlayoutTarget, SteadyDelaySettlesAtOneFrameAndFallsSlowlyAfterASpike) {
  Playout p(kRate, config(100, 1, 2, 25));
  Feed f;
  uint16_t seq = 0;
  uint32_t ts = 0;
  std::vector<uint16_t> targets;
  auto feed = [&](uint32_t late) {
    p.insert(f.header(seq, ts), on_time(ts, late));
    targets.push_back(p.target());
    ++seq;
    ts += kFrame;
    p.pop(false);
  };
  for (int i = 0; i < 149; ++i) feed(0);
  EXPECT_EQ(p.target(), 2);
  feed(0);
  EXPECT_EQ(p.target(), 1);
  for (int i = 0; i < 20; ++i) feed(6);
  EXPECT_GE(p.target(), 7);
  size_t spike_end = targets.size();
  for (int i = 0; i < 3000; ++i) feed(0);
  EXPECT_EQ(p.target(), 1);
  // After the spike the target never falls by more than one frame in 150 updates.
  for (size_t i = spike_end; i + 150 < targets.size(); ++i) EXPECT_LE(targets[i] - targets[i + 149], 1) << i;
}

TEST(PlayoutTarget, FrameDurationIsRelearnedFromThreeEqualSteps) {
  Playout p(kRate, config());
  Feed f;
  for (uint16_t i = 0; i < 3; ++i) p.insert(f.header(i, i * 320u), on_time(i * 320u));
  EXPECT_EQ(p.frame_duration(), 160u);
  EXPECT_EQ(p.histogram().total, 3u);
  p.insert(f.header(3, 960), on_time(960));
  EXPECT_EQ(p.frame_duration(), 320u);
  EXPECT_EQ(p.histogram().total, 1u);

  // A step above the clock rate is never learnt.
  Playout q(kRate, config());
  for (uint16_t i = 0; i < 6; ++i) q.insert(f.header(i, i * 9000u), on_time(i * 9000u));
  EXPECT_EQ(q.frame_duration(), 160u);
}

TEST(PlayoutPop, EmptyPopsCountUnderrunsOrSilenceByTheSequenceGap) {
  Feed f;
  Playout p(kRate, config());
  p.insert(f.header(0, 0), on_time(0));
  p.insert(f.header(1, kFrame), on_time(kFrame));
  EXPECT_EQ(p.pop(false).kind, FK::Packet);
  EXPECT_EQ(p.pop(false).kind, FK::Packet);
  EXPECT_EQ(p.pop(false).kind, FK::Empty);
  EXPECT_EQ(p.pop(false).kind, FK::Empty);

  Playout q = p;
  p.insert(f.header(2, 2 * kFrame), on_time(2 * kFrame));
  auto frame = p.pop(false);
  ASSERT_EQ(frame.kind, FK::Packet);
  EXPECT_EQ(frame.packet.sequence, 2);
  EXPECT_EQ(p.counters().underruns, 2u);
  EXPECT_EQ(p.counters().silenced, 0u);

  // The far end sent nothing for two frames (the sequence skips two numbers).
  q.insert(f.header(4, 4 * kFrame), on_time(4 * kFrame));
  frame = q.pop(false);
  ASSERT_EQ(frame.kind, FK::Packet);
  EXPECT_EQ(frame.packet.sequence, 4);
  EXPECT_EQ(q.counters().silenced, 2u);
  EXPECT_EQ(q.counters().underruns, 0u);
}

TEST(PlayoutPop, MissingPacketIsLostAndCountsInLossRate) {
  Feed f;
  Playout p(kRate, config());
  for (uint16_t s : {0, 1, 3}) p.insert(f.header(s, s * kFrame), on_time(s * kFrame));
  EXPECT_EQ(p.pop(false).packet.sequence, 0);
  EXPECT_EQ(p.pop(false).packet.sequence, 1);
  EXPECT_EQ(p.pop(false).kind, FK::Lost);
  auto last = p.pop(false);
  EXPECT_EQ(last.kind, FK::Packet);
  EXPECT_EQ(last.packet.sequence, 3);
  EXPECT_EQ(last.packet.payload.size(), 160u);
  EXPECT_EQ(last.packet.payload[0], 3);
  Quality q = p.statistics();
  EXPECT_EQ(q.lost, 1u);
  EXPECT_FLOAT_EQ(q.loss_rate, 0.25f);
  EXPECT_EQ(p.xr().xr_expected, 4u);
  EXPECT_EQ(p.xr().xr_lost, 1u);
}

TEST(PlayoutPop, NoShrinkOrStretchUnlessPaused) {
  Feed f;
  Playout p(kRate, config());
  for (uint16_t s = 0; s < 12; ++s) p.insert(f.header(s, s * kFrame), on_time(s * kFrame));
  for (uint16_t s = 0; s < 12; ++s) {
    auto frame = p.pop(false);
    ASSERT_EQ(frame.kind, FK::Packet);
    EXPECT_EQ(frame.packet.sequence, s);
  }
  EXPECT_EQ(p.counters().shrunk, 0u);
  EXPECT_EQ(p.counters().stretched, 0u);
  EXPECT_EQ(p.counters().discarded_overflow, 0u);
}

TEST(PlayoutPop, PausedBufferShrinksAboveTheHighMark) {
  Feed f;
  Playout p(kRate, config());
  for (uint16_t s = 0; s < 8; ++s) p.insert(f.header(s, s * kFrame), on_time(s * kFrame));
  EXPECT_EQ(p.pop(false).packet.sequence, 0);
  auto frame = p.pop(true);
  ASSERT_EQ(frame.kind, FK::Packet);
  EXPECT_EQ(frame.packet.sequence, 2);
  EXPECT_EQ(p.counters().shrunk, 1u);
}

TEST(PlayoutPop, PausedBufferStretchesBelowTheLowMark) {
  Feed f;
  Playout p(kRate, config());
  p.insert(f.header(0, 0), on_time(0));
  EXPECT_EQ(p.pop(false).kind, FK::Packet);
  p.insert(f.header(1, kFrame), on_time(kFrame));
  EXPECT_EQ(p.low_water_mark(), 2);
  EXPECT_EQ(p.pop(true).kind, FK::Stretch);
  EXPECT_EQ(p.counters().stretched, 1u);
  auto frame = p.pop(true);
  ASSERT_EQ(frame.kind, FK::Packet);
  EXPECT_EQ(frame.packet.sequence, 1);
}

TEST(PlayoutPop, FarBehindIsFlushedInOnePop) {
  Feed f;
  Playout p(kRate, config());
  for (uint16_t s = 0; s < 30; ++s) p.insert(f.header(s, s * kFrame), on_time(s * kFrame));
  // H is 3 frames; 27 above it is more than the 10 frames of 200 ms.
  auto frame = p.pop(false);
  ASSERT_EQ(frame.kind, FK::Packet);
  EXPECT_EQ(frame.packet.sequence, 27);
  EXPECT_EQ(p.counters().discarded_overflow, 27u);
  EXPECT_EQ(p.xr().xr_discarded, 27u);
}

TEST(PlayoutPop, NothingBeforeTheFirstPacketAndUnprimedWhenDrained) {
  Feed f;
  Playout p(kRate, config(100, 1, 3, 25));
  EXPECT_EQ(p.pop(false).kind, FK::Empty);
  p.insert(f.header(0, 0), on_time(0));
  p.insert(f.header(1, kFrame), on_time(kFrame));
  EXPECT_EQ(p.pop(false).kind, FK::Empty);  // below the target of 3
  p.insert(f.header(2, 2 * kFrame), on_time(2 * kFrame));
  EXPECT_EQ(p.pop(false).kind, FK::Packet);
  EXPECT_TRUE(p.primed());
}

TEST(PlayoutLifecycle, RestartKeepsCountersAndTargetAndForgetsThePlayoutPoint) {
  Feed f;
  Playout p(kRate, config(100, 1, 4, 25));
  for (uint16_t s = 0; s < 3; ++s) p.insert(f.header(s, s * kFrame), on_time(s * kFrame));
  p.restart();
  EXPECT_FALSE(p.started());
  EXPECT_EQ(p.occupied(), 0);
  EXPECT_EQ(p.counters().received, 3u);
  EXPECT_EQ(p.counters().discarded_overflow, 3u);  // flushed
  EXPECT_EQ(p.target(), 4);
  EXPECT_EQ(p.insert(f.header(9000, 0), on_time(0)).kind, IK::Accepted);
  EXPECT_EQ(p.head_sequence(), 9000);
}

TEST(PlayoutLifecycle, ReconfigureKeepsCountersAndXrBookkeeping) {
  Feed f;
  Playout p(kRate, config());
  for (uint16_t s : {0, 1, 3}) p.insert(f.header(s, s * kFrame), on_time(s * kFrame));
  for (int i = 0; i < 4; ++i) p.pop(false);
  PlayoutCounters before = p.counters();
  XrBookkeeping xr = p.xr();
  p.reconfigure(16000, PlayoutConfig{320, 50, 1, 2, 10});
  EXPECT_EQ(p.counters(), before);
  EXPECT_EQ(p.xr(), xr);
  EXPECT_EQ(p.capacity(), 50);
  EXPECT_EQ(p.clock_rate(), 16000u);
  EXPECT_FALSE(p.started());
}

TEST(PlayoutStatistics, DelayTargetAndJitterAsDurations) {
  Feed f;
  Playout p(kRate, config(100, 1, 2, 25));
  EXPECT_EQ(p.statistics().delay, Duration{});
  p.insert(f.header(0, 0), on_time(0));
  p.insert(f.header(1, kFrame), on_time(kFrame, 1));  // 20 ms later than the first
  Quality q = p.statistics();
  EXPECT_EQ(q.delay, Duration::from_millis(40));
  EXPECT_EQ(q.target_delay, Duration::from_millis(40));
  // jitter16 = 160: 10 units, 1.25 ms.
  EXPECT_EQ(p.histogram().jitter16, 160u);
  EXPECT_EQ(q.jitter, Duration::from_micros(1250));
}

TEST(PlayoutXr, LossEventsFollowTheBurstGapCounters) {
  XrBookkeeping xr;
  xr.pkt = 20;
  xr.loss_event();  // after a gap of 20 received: isolated so far
  EXPECT_EQ(xr.c13, 1u);
  EXPECT_EQ(xr.c11, 20u);
  EXPECT_EQ(xr.lost_run, 1u);
  xr.loss_event();  // a second loss right after: a burst
  EXPECT_EQ(xr.c33, 1u);
  EXPECT_EQ(xr.lost_run, 2u);
  xr.pkt = 3;
  xr.loss_event();
  EXPECT_EQ(xr.c23, 1u);
  EXPECT_EQ(xr.c22, 2u);
  xr.pkt = 16;
  xr.loss_event();
  EXPECT_EQ(xr.c13, 2u);
  xr.pkt = 16;
  xr.loss_event();  // the previous burst was one loss long
  EXPECT_EQ(xr.c14, 1u);
  xr.loss_events(5);  // pkt is 0: each adds to the run
  EXPECT_EQ(xr.c33, 6u);
  EXPECT_EQ(xr.lost_run, 6u);
}

}  // namespace
}  // namespace tovrek::rtp
