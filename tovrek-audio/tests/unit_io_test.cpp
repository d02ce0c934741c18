// Audio through open units: what the render callback plays from the playback ring, what the
// input callback captures into the capture ring, both with their meters, driven by the
// simulated system's test-stepped I/O cycles.
#include <gtest/gtest.h>

#include <numeric>

#include "simulated_system.hpp"
#include "tovrek-audio/core_audio_backend.hpp"

namespace tovrek::audio {
namespace {

using namespace platform;

std::vector<int16_t> ramp(size_t n, int16_t first) {
  std::vector<int16_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

class UnitIo : public testing::SimulatedSystem {
 protected:
  void SetUp() override {
    SimulatedSystem::SetUp();
    add_default_pair();
    backend = CoreAudioBackend::create();
    auto both = backend->open_duplex(std::nullopt, std::nullopt, 960, 48000);
    ASSERT_TRUE(both.capture) << to_string(both.capture.error());
    capture = std::move(*both.capture);
    playback = std::move(*both.playback);
  }
  void TearDown() override {
    capture.reset();
    playback.reset();
    backend.reset();
    SimulatedSystem::TearDown();
  }
  std::unique_ptr<CoreAudioBackend> backend;
  std::unique_ptr<CaptureDevice> capture;
  std::unique_ptr<PlaybackDevice> playback;
};

TEST_F(UnitIo, RenderPlaysWhatIsQueuedThenZerosAndSilenceWhenEmpty) {
  auto hundred = ramp(100, 1);
  ASSERT_TRUE(playback->write(hundred));
  EXPECT_EQ(playback->queued(), 100u);
  ASSERT_EQ(sim::run_io_cycle(480), 1u);
  auto played = sim::take_played(speaker);
  ASSERT_EQ(played.size(), 480u);
  EXPECT_EQ(std::vector<int16_t>(played.begin(), played.begin() + 100), hundred);
  EXPECT_EQ(std::vector<int16_t>(played.begin() + 100, played.end()), std::vector<int16_t>(380, 0));
  EXPECT_FALSE(sim::last_render_silent(speaker));
  EXPECT_EQ(playback->queued(), 0u);
  EXPECT_EQ(playback->largest_slice(), 480u);

  sim::run_io_cycle(256);
  EXPECT_EQ(sim::take_played(speaker), std::vector<int16_t>(256, 0));
  EXPECT_TRUE(sim::last_render_silent(speaker));
  EXPECT_EQ(playback->largest_slice(), 480u);
}

TEST_F(UnitIo, RenderTakesSlicesInOrderAcrossCycles) {
  auto block = ramp(960, -480);
  ASSERT_TRUE(playback->write(block));
  sim::run_io_cycle(512);
  sim::run_io_cycle(512);
  auto played = sim::take_played(speaker);
  ASSERT_EQ(played.size(), 1024u);
  EXPECT_EQ(std::vector<int16_t>(played.begin(), played.begin() + 960), block);
  EXPECT_EQ(playback->largest_slice(), 512u);
}

TEST_F(UnitIo, RenderIntoTwoBuffersZeroesBothAndTakesNothing) {
  ASSERT_TRUE(playback->write(ramp(100, 1)));
  sim::set_render_buffer_count(2);
  sim::run_io_cycle(480);
  EXPECT_EQ(sim::take_played(speaker), std::vector<int16_t>(480, 0));
  EXPECT_TRUE(sim::last_render_silent(speaker));
  EXPECT_EQ(playback->queued(), 100u);
}

TEST_F(UnitIo, PlaybackMeterAppliesGainAndCountsTheWholeSlice) {
  auto meter = playback->meter();
  meter->set_gain(512);
  ASSERT_TRUE(playback->write(std::vector<int16_t>(100, 1000)));
  sim::run_io_cycle(480);
  auto played = sim::take_played(speaker);
  EXPECT_EQ(played[0], 2000);
  EXPECT_EQ(played[99], 2000);
  EXPECT_EQ(meter->level(), 2000);
  EXPECT_EQ(meter->counted(), 480u);
  meter->set_muted(true);
  ASSERT_TRUE(playback->write(std::vector<int16_t>(480, 1000)));
  sim::run_io_cycle(480);
  EXPECT_EQ(sim::take_played(speaker), std::vector<int16_t>(480, 0));
  EXPECT_FALSE(sim::last_render_silent(speaker)) << "samples were taken, muted or not";
}

TEST_F(UnitIo, CaptureDeliversWhatTheMicrophoneHeardInWholeReads) {
  auto heard = ramp(960, 10);
  sim::feed(mic, heard);
  sim::run_io_cycle(480);
  std::vector<int16_t> block(960);
  EXPECT_FALSE(capture->read(block)) << "half a block is not enough";
  sim::run_io_cycle(480);
  ASSERT_TRUE(capture->read(block));
  EXPECT_EQ(block, heard);
  EXPECT_FALSE(capture->read(std::span<int16_t>(block.data(), 1)));
}

TEST_F(UnitIo, CaptureMeterAppliesTheEngineGain) {
  capture->meter()->set_gain(128);
  sim::feed(mic, std::vector<int16_t>(480, -1001));
  sim::run_io_cycle(480);
  std::vector<int16_t> block(480);
  ASSERT_TRUE(capture->read(block));
  EXPECT_EQ(block, std::vector<int16_t>(480, -501));
  EXPECT_EQ(capture->meter()->level(), 501);
}

TEST_F(UnitIo, InputSliceLargerThanTheScratchIsSkipped) {
  sim::feed(mic, std::vector<int16_t>(30000, 5));
  sim::run_io_cycle(24577);  // the scratch holds 24576 samples at 48000 Hz
  std::vector<int16_t> one(1);
  EXPECT_FALSE(capture->read(one));
  sim::run_io_cycle(24576);
  std::vector<int16_t> all(24576);
  EXPECT_TRUE(capture->read(all));
}

TEST_F(UnitIo, RingsHoldAPowerOfTwoAndAFullCaptureRingDropsTheNewest) {
  // 960-frame slices at 48000 Hz: rings of 32768 samples.
  std::vector<int16_t> full(32768, 3);
  EXPECT_TRUE(playback->write(full));
  EXPECT_FALSE(playback->write(std::vector<int16_t>(1, 3)));
  EXPECT_EQ(playback->queued(), 32768u);

  auto heard = ramp(40000, -20000);
  sim::feed(mic, heard);
  for (int i = 0; i < 5; ++i) sim::run_io_cycle(8000);
  std::vector<int16_t> got(32768);
  ASSERT_TRUE(capture->read(got));
  EXPECT_EQ(got, std::vector<int16_t>(heard.begin(), heard.begin() + 32768));
  std::vector<int16_t> one(1);
  EXPECT_FALSE(capture->read(one));
}

TEST_F(UnitIo, ReleasingBothHandlesStopsTheCallbacks) {
  capture.reset();
  playback.reset();
  EXPECT_EQ(sim::run_io_cycle(480), 0u);
  EXPECT_TRUE(sim::take_played(speaker).empty());
}

}  // namespace
}  // namespace tovrek::audio
