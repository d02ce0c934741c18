#include <gtest/gtest.h>

#include "engine_fakes.hpp"
#include "tovrek-audio/pump.hpp"
#include "tovrek-media/resample.hpp"

namespace tovrek::audio {
namespace {

using testing::BufferCapture;
using testing::BufferPlayback;
using testing::client_of;
using testing::ClientRecord;
using testing::DeviceRecord;
using testing::RecordingSink;
using testing::SinkRecord;

// Steps a pump on the test's thread; the stack clock is a value the test moves.
class PumpStep : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [tx, rx] = CommandChannel::make();
    commands = std::move(tx);
    shared = std::make_shared<PumpShared>();
    sink = std::make_shared<SinkRecord>();
    pump = std::make_unique<Pump>(std::move(rx), shared, std::make_unique<RecordingSink>(sink),
                                  [this] { return clock; }, nullptr, 48000);
  }

  std::shared_ptr<ClientRecord> record(uint32_t rate, uint64_t frame, int16_t playback = 0) {
    auto r = std::make_shared<ClientRecord>();
    r->rate = rate;
    r->frame = frame;
    r->playback_value = playback;
    return r;
  }
  void attach(uint64_t id, const std::shared_ptr<ClientRecord>& r, SharedGainMeter send = make_gain_meter(100),
              SharedGainMeter receive = make_gain_meter(100)) {
    commands.send(PumpCommand{PumpCommand::Attach{id, client_of(r), std::move(send), std::move(receive)}});
  }
  std::shared_ptr<DeviceRecord> microphone(uint64_t block = 960, uint32_t rate = 48000) {
    auto d = std::make_shared<DeviceRecord>();
    d->format = {block, rate};
    commands.send(PumpCommand{PumpCommand::SetDevice{AudioRole::Microphone, std::make_unique<BufferCapture>(d)}});
    return d;
  }
  std::shared_ptr<DeviceRecord> playback(AudioRole role, uint64_t block = 960, uint32_t rate = 48000) {
    auto d = std::make_shared<DeviceRecord>();
    d->format = {block, rate};
    commands.send(PumpCommand{PumpCommand::SetDevice{role, std::make_unique<BufferPlayback>(d)}});
    return d;
  }
  // Samples a fresh converter makes of `blocks` pushes of `n` samples.
  static size_t converted(uint32_t in, uint32_t out, size_t n, int blocks) {
    auto r = media::Resampler::create(in, out);
    size_t total = 0;
    std::vector<int16_t> input(n), output(n * out / in + 1);
    for (int i = 0; i < blocks; ++i) total += *r->process(input, output);
    return total;
  }

  CommandChannel::Sender commands;
  std::shared_ptr<PumpShared> shared;
  std::shared_ptr<SinkRecord> sink;
  std::unique_ptr<Pump> pump;
  Instant clock = Instant::from_millis(5000);
};

TEST_F(PumpStep, WithoutAMicrophoneEveryStepHandsOutOneStampedBlockOfSilence) {
  auto a = record(48000, 960);
  attach(1, a);
  for (int i = 0; i < 3; ++i) {
    clock = Instant::from_millis(5000 + 20 * i);
    pump->step();
  }
  ASSERT_EQ(a->captures.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a->captures[i], std::vector<int16_t>(960, 0));
    EXPECT_EQ(a->capture_times[i], Instant::from_millis(5000 + 20 * i));
  }
}

TEST_F(PumpStep, ANarrowbandClientBehindAWidebandMicrophoneGetsOneCapturePerFrame) {
  auto mic = microphone();
  auto a = record(8000, 160);
  attach(1, a);
  mic->to_read.assign(3 * 960, 1000);  // three blocks waiting in the ring
  pump->step();
  size_t made = converted(48000, 8000, 960, 3);
  EXPECT_EQ(a->captures.size(), made / 160);  // the step drained all three blocks
  // Leftovers stay queued: the next block completes the frames they started.
  mic->to_read.assign(2 * 960, 1000);
  pump->step();
  EXPECT_EQ(a->captures.size(), converted(48000, 8000, 960, 5) / 160);
  for (const auto& f : a->captures) EXPECT_EQ(f.size(), 160u);
  // A step with less than a block in the ring hands out nothing.
  mic->to_read.assign(500, 1000);
  size_t before = a->captures.size();
  pump->step();
  EXPECT_EQ(a->captures.size(), before);
}

TEST_F(PumpStep, PlaybackMixesClientsAndClampsOncePerBlock) {
  auto spk = playback(AudioRole::Speaker);
  attach(1, record(48000, 960, 1000));
  attach(2, record(48000, 960, 2000));
  pump->step();
  // Two blocks fill the speaker up to its target of two blocks.
  ASSERT_EQ(spk->written.size(), 1920u);
  EXPECT_EQ(spk->written, std::vector<int16_t>(1920, 3000));

  attach(3, record(48000, 960, 30000));
  spk->written.clear();
  spk->queued = 0;
  pump->step();
  EXPECT_EQ(spk->written, std::vector<int16_t>(1920, 32767));
}

TEST_F(PumpStep, PlaybackIsConvertedToTheSpeakerRateAndMetered) {
  auto spk = playback(AudioRole::Speaker);
  auto a = record(8000, 160, 8000);
  auto receive = make_gain_meter(100);
  receive->set_gain(128);
  attach(1, a, make_gain_meter(100), receive);
  pump->step();
  ASSERT_EQ(spk->written.size(), 1920u);
  // A frame of 160 at 8 kHz is one 960-sample block at 48 kHz; the converter's start-up may
  // ask for one frame more.
  EXPECT_GE(a->playback_calls, 2u);
  EXPECT_LE(a->playback_calls, 3u);
  // Past the converter's start-up the signal settles at half of 8000.
  EXPECT_NEAR(spk->written[1900], 4000, 200);
}

TEST_F(PumpStep, FramesTooShortToConvertEveryTimeStillFillTheBlock) {
  auto spk = playback(AudioRole::Speaker, 160, 8000);
  auto a = record(48000, 1, 6000);  // one sample a frame: most pushes convert to nothing
  attach(1, a);
  pump->step();
  ASSERT_EQ(spk->written.size(), 320u);
  EXPECT_NEAR(spk->written.back(), 6000, 300);
}

TEST_F(PumpStep, AFullSpeakerRingTakesNothing) {
  auto spk = playback(AudioRole::Speaker);
  spk->largest_slice = 512;
  auto a = record(48000, 960, 5);
  attach(1, a);
  spk->queued = 1920 + 512;
  pump->step();
  EXPECT_TRUE(spk->written.empty());
  EXPECT_EQ(a->playback_calls, 0u);
  // Below the target in pass 0 only (the largest slice counts once).
  spk->queued = 1920;
  pump->step();
  EXPECT_EQ(spk->written.size(), 960u);
}

TEST_F(PumpStep, WithoutASpeakerPlaybackIsAskedOncePerStepAndDiscarded) {
  auto a = record(48000, 960, 5);
  attach(1, a);
  pump->step();
  pump->step();
  EXPECT_EQ(a->playback_calls, 2u);
}

TEST_F(PumpStep, SendMeterAppliesMuteBeforeCapture) {
  auto mic = microphone();
  auto a = record(48000, 960);
  auto send = make_gain_meter(100);
  send->set_muted(true);
  attach(1, a, send);
  mic->to_read.assign(960, 1234);
  pump->step();
  ASSERT_EQ(a->captures.size(), 1u);
  EXPECT_EQ(a->captures[0], std::vector<int16_t>(960, 0));
}

TEST_F(PumpStep, PacketsReachTheTransmitSinkWithTheirId) {
  auto a = record(48000, 960);
  a->packet = {9, 8, 7};
  attach(77, a);
  pump->step();
  ASSERT_EQ(sink->packets.size(), 1u);
  EXPECT_EQ(sink->packets[0].first, 77u);
  EXPECT_EQ(sink->packets[0].second.payload, (Bytes{9, 8, 7}));
}

TEST_F(PumpStep, AttachReplacesAnEntryAndDetachOfAnUnknownIdChangesNothing) {
  attach(1, record(8000, 160));
  attach(2, record(8000, 160));
  auto replaced = record(16000, 320);
  attach(1, replaced);
  commands.send(PumpCommand{PumpCommand::Detach{99}});
  pump->step();
  EXPECT_EQ(pump->client_ids(), (std::vector<uint64_t>{2, 1}));
  EXPECT_EQ(replaced->captures.size(), converted(48000, 16000, 960, 1) / 320);
  commands.send(PumpCommand{PumpCommand::Detach{2}});
  pump->step();
  EXPECT_EQ(pump->client_ids(), (std::vector<uint64_t>{1}));
}

TEST_F(PumpStep, DetachResetsTheMeters) {
  auto send = make_gain_meter(100);
  attach(1, record(48000, 960), send);
  pump->step();
  std::vector<int16_t> loud(10, 1000);
  send->apply(loud);
  EXPECT_GT(send->level(), 0);
  commands.send(PumpCommand{PumpCommand::Detach{1}});
  pump->step();
  EXPECT_EQ(send->level(), 0);
}

TEST_F(PumpStep, AClientGoneAtAttachIsReportedAtOnce) {
  auto a = record(8000, 160);
  a->gone_rate = true;
  attach(5, a);
  pump->step();
  EXPECT_TRUE(pump->client_ids().empty());
  EXPECT_EQ(shared->take_gone(), (std::vector<uint64_t>{5}));
}

TEST_F(PumpStep, AClientGoneInPlaybackStaysUntilThePhaseEndsAndMayBeReportedTwice) {
  auto spk = playback(AudioRole::Speaker);
  auto a = record(48000, 960, 100);
  auto b = record(48000, 960, 200);
  attach(1, a);
  attach(2, b);
  pump->step();
  EXPECT_TRUE(shared->take_gone().empty());
  a->gone_playback = true;
  spk->queued = 0;
  spk->written.clear();
  pump->step();
  // Asked in both passes, noted both times, and nothing of it in either block.
  EXPECT_EQ(shared->take_gone(), (std::vector<uint64_t>{1, 1}));
  EXPECT_EQ(spk->written, std::vector<int16_t>(1920, 200));
  EXPECT_EQ(pump->client_ids(), (std::vector<uint64_t>{2}));
}

TEST_F(PumpStep, AClientGoneInCaptureOrRefreshIsRemoved) {
  auto a = record(48000, 960);
  auto b = record(48000, 960);
  attach(1, a);
  attach(2, b);
  pump->step();
  a->gone_capture = true;
  pump->step();
  b->gone_rate = true;
  pump->step();
  EXPECT_EQ(shared->take_gone(), (std::vector<uint64_t>{1, 2}));
  EXPECT_TRUE(pump->client_ids().empty());
}

TEST_F(PumpStep, AFrameLengthOfZeroDoesNotHoldTheStep) {
  auto mic = microphone();
  auto spk = playback(AudioRole::Speaker);
  auto a = record(8000, 0, 100);
  attach(1, a);
  mic->to_read.assign(960, 1);
  pump->step();
  EXPECT_TRUE(a->captures.empty());
  EXPECT_EQ(a->playback_calls, 0u);
  EXPECT_EQ(spk->written, std::vector<int16_t>(1920, 0));
}

TEST_F(PumpStep, ShutdownAmidQueuedCommandsStillAppliesTheRestAndAnswersInOrder) {
  auto a = record(48000, 960);
  auto b = record(48000, 960);
  auto c = record(48000, 960);
  attach(1, a);
  attach(2, b);
  commands.send(PumpCommand{PumpCommand::Shutdown{}});
  attach(3, c);
  commands.send(PumpCommand{PumpCommand::Detach{1}});
  pump->step();
  EXPECT_TRUE(pump->stopped());
  // The tick ran to its end.
  EXPECT_EQ(b->captures.size(), 1u);
  EXPECT_EQ(c->captures.size(), 1u);

  auto [reply_tx, reply_rx] = ReplyChannel::make();
  auto token = std::make_shared<CloseToken>();
  pump->finish(reply_tx, token);
  std::optional<PumpAnswer> answer;
  ASSERT_EQ(reply_rx.wait_for(Duration::zero(), answer), WaitStatus::Value);
  ASSERT_EQ(answer->clients.size(), 2u);
  EXPECT_EQ(answer->clients[0].first, 2u);
  EXPECT_EQ(answer->clients[1].first, 3u);
  EXPECT_NE(answer->transmit_sink, nullptr);
  EXPECT_TRUE(token->done());
}

TEST_F(PumpStep, TheEndClosesTheDevicesAfterAnswering) {
  auto mic = microphone();
  auto spk = playback(AudioRole::Speaker);
  pump->step();
  auto [reply_tx, reply_rx] = ReplyChannel::make();
  reply_rx.close();  // the engine stopped listening: the answer is dropped here
  auto token = std::make_shared<CloseToken>();
  pump->finish(reply_tx, token);
  EXPECT_TRUE(mic->closed);
  EXPECT_TRUE(spk->closed);
  EXPECT_TRUE(token->done());
}

TEST_F(PumpStep, ADisconnectedCommandChannelStopsThePump) {
  commands.close();
  pump->step();
  EXPECT_TRUE(pump->stopped());
}

TEST_F(PumpStep, SyncIsAnsweredAfterEverythingSentBefore) {
  attach(1, record(48000, 960));
  auto [tx, rx] = OneShot<std::monostate>::make();
  commands.send(PumpCommand{PumpCommand::Sync{std::move(tx)}});
  pump->step();
  std::optional<std::monostate> got;
  EXPECT_EQ(rx.wait_for(Duration::zero(), got), WaitStatus::Value);
  EXPECT_EQ(pump->client_ids(), (std::vector<uint64_t>{1}));
}

TEST_F(PumpStep, APlaybackDeviceForTheMicrophoneLeavesItEmpty) {
  auto wrong = std::make_shared<DeviceRecord>();
  commands.send(PumpCommand{PumpCommand::SetDevice{AudioRole::Microphone, std::make_unique<BufferPlayback>(wrong)}});
  auto a = record(48000, 960);
  attach(1, a);
  pump->step();
  EXPECT_TRUE(wrong->closed);
  ASSERT_EQ(a->captures.size(), 1u);  // silence, as without a microphone
  EXPECT_EQ(a->captures[0], std::vector<int16_t>(960, 0));
}

TEST_F(PumpStep, ADeviceChangeEmptiesTheQueuesAndTellsTheRenderDelay) {
  auto a = record(8000, 160);
  attach(1, a);
  pump->step();
  auto mic = std::make_shared<DeviceRecord>();
  mic->format = {320, 16000};
  mic->delay = Duration::from_millis(12);
  commands.send(PumpCommand{PumpCommand::SetDevice{AudioRole::Microphone, std::make_unique<BufferCapture>(mic)}});
  auto spk = std::make_shared<DeviceRecord>();
  spk->delay = Duration::from_millis(8);
  commands.send(PumpCommand{PumpCommand::SetDevice{AudioRole::Speaker, std::make_unique<BufferPlayback>(spk)}});
  size_t before = a->captures.size();
  mic->to_read.assign(320, 50);
  pump->step();
  ASSERT_GE(a->render_delays.size(), 3u);
  EXPECT_EQ(a->render_delays.front(), Duration::zero());
  EXPECT_EQ(a->render_delays.back(), Duration::from_millis(20));
  // The capture queue started empty at the new microphone rate: only the new block counts.
  EXPECT_EQ(a->captures.size() - before, converted(16000, 8000, 320, 1) / 160);
}

TEST_F(PumpStep, ADeadDeviceRaisesItsLostFlagEveryStep) {
  auto spk = playback(AudioRole::Speaker);
  pump->step();
  EXPECT_FALSE(shared->swap_lost(AudioRole::Speaker));
  spk->dead = true;
  pump->step();
  EXPECT_TRUE(shared->swap_lost(AudioRole::Speaker));
  EXPECT_FALSE(shared->swap_lost(AudioRole::Speaker));
  pump->step();
  EXPECT_TRUE(shared->swap_lost(AudioRole::Speaker));
  EXPECT_FALSE(shared->swap_lost(AudioRole::Microphone));
}

TEST_F(PumpStep, ALostFlagCarriesTheNumberOfTheDeviceItIsAbout) {
  auto spk = std::make_shared<DeviceRecord>();
  spk->dead = true;
  commands.send(PumpCommand{PumpCommand::SetDevice{AudioRole::Speaker, std::make_unique<BufferPlayback>(spk), 41}});
  pump->step();
  EXPECT_EQ(shared->take_lost(AudioRole::Speaker), std::optional<uint64_t>(41));
  commands.send(PumpCommand{PumpCommand::SetDevice{AudioRole::Speaker, std::monostate{}, 42}});
  pump->step();
  EXPECT_EQ(shared->take_lost(AudioRole::Speaker), std::nullopt);
}

std::vector<int16_t> ramp(size_t n) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(i + 1);
  return v;
}

TEST_F(PumpStep, ARingWithoutRepeatPlaysToItsEndThenEnds) {
  auto spk = playback(AudioRole::Speaker);
  auto tone = std::make_shared<const std::vector<int16_t>>(ramp(1000));
  commands.send(PumpCommand{PumpCommand::Ring{tone, 48000, 0}});
  pump->step();
  ASSERT_EQ(spk->written.size(), 1920u);
  EXPECT_TRUE(std::equal(tone->begin(), tone->end(), spk->written.begin()));
  EXPECT_TRUE(std::all_of(spk->written.begin() + 1000, spk->written.end(), [](int16_t s) { return s == 0; }));
  EXPECT_FALSE(shared->swap_ring_ended());
  spk->queued = 0;
  pump->step();
  EXPECT_TRUE(shared->swap_ring_ended());
}

TEST_F(PumpStep, ARepeatingRingWrapsWithoutAGap) {
  auto spk = playback(AudioRole::Speaker);
  auto tone = std::make_shared<const std::vector<int16_t>>(ramp(1000));
  commands.send(PumpCommand{PumpCommand::Ring{tone, 48000, 1}});
  pump->step();
  ASSERT_EQ(spk->written.size(), 1920u);
  for (size_t i = 0; i < 1920; ++i) ASSERT_EQ(spk->written[i], (*tone)[i % 1000]) << i;
  commands.send(PumpCommand{PumpCommand::StopRinging{}});
  spk->queued = 0;
  spk->written.clear();
  pump->step();
  EXPECT_EQ(spk->written, std::vector<int16_t>(1920, 0));
  EXPECT_FALSE(shared->swap_ring_ended());  // stopping is not an end
}

TEST_F(PumpStep, WithARingerTheRingGoesOnlyToIt) {
  auto spk = playback(AudioRole::Speaker);
  auto ringer = playback(AudioRole::Ringer, 480, 24000);
  auto tone = std::make_shared<const std::vector<int16_t>>(std::vector<int16_t>(48000, 9000));
  commands.send(PumpCommand{PumpCommand::Ring{tone, 48000, 1}});
  pump->step();
  EXPECT_EQ(spk->written, std::vector<int16_t>(1920, 0));
  ASSERT_EQ(ringer->written.size(), 960u);  // two blocks at the ringer's own rate
  EXPECT_NEAR(ringer->written.back(), 9000, 300);
}

TEST_F(PumpStep, AnEmptyToneEndsAtOnce) {
  commands.send(PumpCommand{PumpCommand::Ring{std::make_shared<const std::vector<int16_t>>(), 48000, 1}});
  pump->step();
  EXPECT_TRUE(shared->swap_ring_ended());
}

}  // namespace
}  // namespace tovrek::audio
