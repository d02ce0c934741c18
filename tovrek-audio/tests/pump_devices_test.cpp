// The pump over real device handles of the simulated system: microphone samples reach a
// client through the unit's capture ring, the client's playback reaches the speaker
// through the render callback, and a unit's death is reported for both its halves.
#include <gtest/gtest.h>

#include "engine_fakes.hpp"
#include "simulated_system.hpp"
#include "tovrek-audio/core_audio_backend.hpp"
#include "tovrek-audio/pump.hpp"

namespace tovrek::audio {
namespace {

namespace sim = platform::sim;
using testing::client_of;
using testing::ClientRecord;
using testing::RecordingSink;
using testing::SinkRecord;

// A pump stepped by the test, running the two halves of one duplex unit on the default pair.
class PumpDevices : public testing::SimulatedSystem {
 protected:
  void TearDown() override {
    pump.reset();
    backend.reset();
    SimulatedSystem::TearDown();
  }
  void start_on_pair() {
    add_default_pair();
    backend = CoreAudioBackend::create();
    auto both = backend->open_duplex(std::nullopt, std::nullopt, 960, 48000);
    ASSERT_TRUE(both.capture) << to_string(both.capture.error());
    ASSERT_TRUE(both.playback) << to_string(both.playback.error());
    auto [tx, rx] = CommandChannel::make();
    commands = std::move(tx);
    auto sink = std::make_unique<RecordingSink>(std::make_shared<SinkRecord>());
    auto clock = [] { return Instant::from_millis(1); };
    pump = std::make_unique<Pump>(std::move(rx), shared, std::move(sink), clock, nullptr, 48000);
    commands.send(PumpCommand{PumpCommand::SetDevice{AudioRole::Microphone, std::move(*both.capture), 1}});
    commands.send(PumpCommand{PumpCommand::SetDevice{AudioRole::Speaker, std::move(*both.playback), 2}});
  }

  std::unique_ptr<CoreAudioBackend> backend;
  CommandChannel::Sender commands;
  std::shared_ptr<PumpShared> shared = std::make_shared<PumpShared>();
  std::unique_ptr<Pump> pump;
};

TEST_F(PumpDevices, AudioFlowsBetweenTheUnitAndAClient) {
  ASSERT_NO_FATAL_FAILURE(start_on_pair());
  auto a = std::make_shared<ClientRecord>();
  a->rate = 48000;
  a->frame = 960;
  a->playback_value = 1111;
  commands.send(PumpCommand{PumpCommand::Attach{1, client_of(a), make_gain_meter(4800), make_gain_meter(4800)}});

  std::vector<int16_t> heard(960, 2222);
  sim::feed(mic, heard);
  sim::run_io_cycle(960);  // the input callback fills the capture ring
  sim::take_played(speaker);  // silence: nothing was queued yet
  pump->step();
  ASSERT_EQ(a->captures.size(), 1u);
  EXPECT_EQ(a->captures[0], heard);

  sim::run_io_cycle(960);  // the render callback plays what the pump queued
  auto played = sim::take_played(speaker);
  ASSERT_FALSE(played.empty());
  EXPECT_TRUE(std::all_of(played.begin(), played.end(), [](int16_t s) { return s == 1111; }));
  EXPECT_FALSE(shared->swap_lost(AudioRole::Speaker));

  // The device dies: the pump raises the lost flag and keeps the device.
  sim::set_alive(speaker, false);
  pump->step();
  EXPECT_TRUE(shared->swap_lost(AudioRole::Speaker));

  auto [reply_tx, reply_rx] = ReplyChannel::make();
  auto token = std::make_shared<CloseToken>();
  pump->finish(reply_tx, token);
  EXPECT_TRUE(token->done());
  EXPECT_EQ(sim::stats().units_running, 0u);  // the pump closed the unit on its way out
}

TEST_F(PumpDevices, AUnitDyingBetweenTheChecksOfItsHalvesIsReportedForBothInOnePass) {
  ASSERT_NO_FATAL_FAILURE(start_on_pair());
  // The microphone half's check still reads the speaker alive; the speaker half's finds it dead.
  sim::die_after_alive_reads(speaker, 1);
  pump->step();
  EXPECT_EQ(shared->take_lost().lost, (PumpShared::LostReports{1, 2, std::nullopt}));
}

}  // namespace
}  // namespace tovrek::audio
