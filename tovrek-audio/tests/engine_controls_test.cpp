// The controls the audio exports steer: selection refusals, what a role runs on, engine-wide
// and per-id gains, mutes and levels, and ringing.
#include "engine_fixture.hpp"

namespace tovrek::audio {
namespace {

using namespace testing;

class EngineControls : public EngineOnSimulator {
 protected:
  void three_devices() {
    add_default_pair();
    headset = sim::add_device(headset_spec("usb-headset", "USB Headset"));
  }
  platform::AudioObjectID headset = 0;
};

TEST_F(EngineControls, SelectionsAreCheckedInOrder) {
  three_devices();
  make_with(std::make_unique<SplitBackend>(true, std::array<bool, 3>{false, true, true}), config(true, kGenerousWait));
  ASSERT_TRUE(engine->devices());
  sim::remove_device(headset);
  ASSERT_TRUE(engine->refresh());
  struct Case {
    AudioRole role;
    uint32_t id;
    SelectOutcome outcome;
  };
  for (const Case& c : {Case{AudioRole::Speaker, 99, SelectOutcome::NoSuchDevice},
                        Case{AudioRole::Microphone, 2, SelectOutcome::NoChannels},
                        Case{AudioRole::Speaker, 1, SelectOutcome::NoChannels},
                        Case{AudioRole::Ringer, 1, SelectOutcome::NoChannels},
                        Case{AudioRole::Speaker, 3, SelectOutcome::NotPresent},
                        Case{AudioRole::Microphone, 1, SelectOutcome::NoExplicitDevice},
                        Case{AudioRole::Microphone, 0, SelectOutcome::Accepted}}) {
    EXPECT_EQ(engine->select(c.role, c.id), c.outcome) << static_cast<int>(c.role) << " " << c.id;
  }
  EXPECT_TRUE(events().empty());  // refusals and an unchanged default queue nothing
  EXPECT_EQ(engine->selected(), (std::array<uint32_t, 3>{0, 0, 0}));
}

TEST_F(EngineControls, WhileStoppedASelectionIsStoredAndReported) {
  three_devices();
  make();
  ASSERT_TRUE(engine->devices());
  EXPECT_EQ(engine->select(AudioRole::Speaker, 3), SelectOutcome::Accepted);
  EXPECT_EQ(engine->select(AudioRole::Speaker, 3), SelectOutcome::Accepted);
  EXPECT_EQ(engine->select(AudioRole::Speaker, 0), SelectOutcome::Accepted);
  EXPECT_EQ(events(), (std::vector<AudioEvent>{{3, AudioEventKind::SelectionChanged, 1, 1},
                                               {0, AudioEventKind::SelectionChanged, 1, 1}}));
  EXPECT_EQ(engine->running_device(AudioRole::Speaker), 0u);
}

TEST_F(EngineControls, EngineGainsReachTheOpenDevicesAndTheOnesOpenedLater) {
  three_devices();
  make();
  ASSERT_TRUE(engine->devices());
  ASSERT_EQ(engine->select(AudioRole::Ringer, 3), SelectOutcome::Accepted);
  engine->set_gain(0, 128);  // before any device is open
  ASSERT_TRUE(engine->activate());
  const auto& slots = engine->slots();
  EXPECT_EQ(slots[0].meter->gain(), 128u);
  EXPECT_EQ(slots[1].meter->gain(), kUnityGain);
  engine->set_gain(1, 512);
  engine->set_muted(1, true);
  EXPECT_EQ(slots[1].meter->gain(), 512u);
  EXPECT_EQ(slots[2].meter->gain(), 512u);  // the ringer shares the speaker's direction
  EXPECT_TRUE(slots[2].meter->muted());
  EXPECT_FALSE(slots[0].meter->muted());
  EXPECT_EQ(engine->gains()[1].gain, 512u);
}

TEST_F(EngineControls, LevelsReadTheMicrophoneAndTheSpeakerButNotTheRinger) {
  add_default_pair();
  make();
  EXPECT_EQ(engine->level(0), 0u);  // closed
  ASSERT_TRUE(engine->activate());
  std::vector<int16_t> tone(960, 1000);
  sim::feed(mic, tone);
  sim::run_io_cycle(960);
  EXPECT_EQ(engine->level(0), 1000u);
  engine->slots()[1] = RoleSlot{};
  engine->slots()[2].key = "ringer";
  engine->slots()[2].meter = make_gain_meter(100);
  std::vector<int16_t> loud(100, 9000);
  engine->slots()[2].meter->apply(loud);
  EXPECT_EQ(engine->level(1), 0u);
}

TEST_F(EngineControls, PerIdControlsActOnTheIdsMetersAndRefuseUnknownIds) {
  add_default_pair();
  make();
  EXPECT_EQ(engine->call_level(5, 0), std::nullopt);
  EXPECT_EQ(engine->call_gain(5, 1), std::nullopt);
  EXPECT_EQ(engine->call_muted(5, 0), 2u);
  EXPECT_FALSE(engine->call_set_gain(5, 0, 100));
  EXPECT_FALSE(engine->call_set_muted(5, 0, true));
  EXPECT_EQ(engine->call_meters(5), std::nullopt);  // asking creates nothing

  engine->attach(5, client_of(std::make_shared<ClientRecord>()));
  EXPECT_EQ(engine->call_gain(5, 0), kUnityGain);
  EXPECT_TRUE(engine->call_set_gain(5, 0, 300));
  EXPECT_TRUE(engine->call_set_muted(5, 1, true));
  EXPECT_EQ(engine->call_gain(5, 0), 300u);
  EXPECT_EQ(engine->call_gain(5, 1), kUnityGain);
  EXPECT_EQ(engine->call_muted(5, 1), 1u);
  EXPECT_EQ(engine->call_muted(5, 0), 0u);
  EXPECT_EQ(engine->call_level(5, 0), 0u);
  auto m = engine->call_meters(5);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->send, engine->meters_for(5).send);
  engine->forget_call(5);
  EXPECT_EQ(engine->call_muted(5, 0), 2u);
}

TEST_F(EngineControls, RingingInManualModeWithoutActivationPlaysNothing) {
  add_default_pair();
  make(true);
  EXPECT_TRUE(engine->ring(std::vector<int16_t>(480, 500), 48000, true));
  EXPECT_TRUE(engine->ringing());
  EXPECT_FALSE(engine->pump_running());
}

TEST_F(EngineControls, RingingInAutomaticModeOpensTheDevicesUntilItStops) {
  add_default_pair();
  make(false);
  ASSERT_TRUE(engine->ring(std::vector<int16_t>(480, 500), 48000, true));
  EXPECT_TRUE(engine->pump_running());
  EXPECT_EQ(events(), (std::vector<AudioEvent>{opened(1, AudioRole::Microphone), opened(2, AudioRole::Speaker)}));
  // The tone reaches the speaker.
  bool heard = false;
  ASSERT_TRUE(poll_until([&] {
    sim::run_io_cycle(480);
    for (int16_t s : sim::take_played(speaker)) heard = heard || s != 0;
    return heard;
  }));
  engine->poll();
  EXPECT_TRUE(engine->pump_running());  // nothing attached, but ringing keeps it open
  engine->stop_ringing();
  EXPECT_FALSE(engine->ringing());
  EXPECT_FALSE(engine->pump_running());
}

}  // namespace
}  // namespace tovrek::audio
