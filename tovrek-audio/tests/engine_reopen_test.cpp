// Moving roles between devices: selections re-open at once (the pair together on a pairing
// backend), a moved default re-opens the roles that follow it, a lost device is reported
// and replaced by the default, and a replugged selected device is followed again.
#include <algorithm>

#include "engine_fixture.hpp"

namespace tovrek::audio {
namespace {

using namespace testing;

class EngineReopen : public EngineOnSimulator {
 protected:
  void add_headset() { headset = sim::add_device(headset_spec("usb-headset", "USB Headset")); }
  // Polls until `e` has been seen; everything seen is kept in `seen`.
  bool poll_for(const AudioEvent& e) {
    return poll_until([&] {
      for (auto x : events()) seen.push_back(x);
      return std::find(seen.begin(), seen.end(), e) != seen.end();
    });
  }
  platform::AudioObjectID headset = 0;
  std::vector<AudioEvent> seen;
};

TEST_F(EngineReopen, SelectingTheMicrophoneReopensThePair) {
  add_default_pair();
  add_headset();
  make();
  ASSERT_TRUE(engine->devices());
  ASSERT_TRUE(engine->activate());
  events();
  EXPECT_EQ(engine->select(AudioRole::Microphone, 3), SelectOutcome::Accepted);
  EXPECT_EQ(events(), (std::vector<AudioEvent>{{3, AudioEventKind::SelectionChanged, 0, 1},
                                               opened(2, AudioRole::Speaker)}));
  EXPECT_EQ(engine->running_device(AudioRole::Microphone), 3u);
  EXPECT_EQ(engine->running_device(AudioRole::Speaker), 2u);
  EXPECT_EQ(sim::stats().last_input_device, headset);
  EXPECT_EQ(sim::stats().units_running, 1u);
  // The same choice again changes nothing.
  EXPECT_EQ(engine->select(AudioRole::Microphone, 3), SelectOutcome::Accepted);
  EXPECT_TRUE(events().empty());
}

TEST_F(EngineReopen, SelectingTheSpeakerReopensThePairAndThenTheRinger) {
  add_default_pair();
  add_headset();
  make();
  ASSERT_TRUE(engine->devices());
  EXPECT_EQ(engine->select(AudioRole::Ringer, 3), SelectOutcome::Accepted);  // stopped: stored
  ASSERT_TRUE(engine->activate());
  // A distinct ringer device opens with activation.
  EXPECT_EQ(events(), (std::vector<AudioEvent>{{3, AudioEventKind::SelectionChanged, 2, 1},
                                               opened(1, AudioRole::Microphone), opened(2, AudioRole::Speaker),
                                               opened(3, AudioRole::Ringer)}));

  // The speaker moves to the ringer's device: the ringer has none of its own any more.
  EXPECT_EQ(engine->select(AudioRole::Speaker, 3), SelectOutcome::Accepted);
  EXPECT_EQ(events(), (std::vector<AudioEvent>{opened(1, AudioRole::Microphone),
                                               {3, AudioEventKind::SelectionChanged, 1, 1}}));
  EXPECT_EQ(engine->running_device(AudioRole::Speaker), 3u);
  EXPECT_FALSE(engine->slots()[2].key.has_value());

  // Back to the default: the ringer gets its own device again.
  EXPECT_EQ(engine->select(AudioRole::Speaker, 0), SelectOutcome::Accepted);
  EXPECT_EQ(events(), (std::vector<AudioEvent>{opened(1, AudioRole::Microphone),
                                               {2, AudioEventKind::SelectionChanged, 1, 1},
                                               opened(3, AudioRole::Ringer)}));
}

TEST_F(EngineReopen, ABackendWithoutPairingReopensOnlyTheRoleAsked) {
  add_default_pair();
  add_headset();
  make_with(std::make_unique<SplitBackend>(false), config(true, kGenerousWait));
  ASSERT_TRUE(engine->devices());
  ASSERT_TRUE(engine->activate());
  events();
  EXPECT_EQ(engine->select(AudioRole::Speaker, 3), SelectOutcome::Accepted);
  EXPECT_EQ(events(), (std::vector<AudioEvent>{{3, AudioEventKind::SelectionChanged, 1, 1}}));
  EXPECT_EQ(engine->running_device(AudioRole::Speaker), 3u);
  EXPECT_EQ(engine->running_device(AudioRole::Microphone), 1u);
  EXPECT_EQ(sim::stats().last_output_device, headset);
  EXPECT_EQ(sim::stats().last_input_device, 0u);  // an output-only unit
}

TEST_F(EngineReopen, AMovedDefaultOutputReopensTheSpeakerThatFollowsIt) {
  add_default_pair();
  make();
  ASSERT_TRUE(engine->activate());
  events();
  add_headset();
  sim::set_default_output(headset);
  sim::flush_notifications();
  ASSERT_TRUE(poll_for(opened(3, AudioRole::Speaker, 0)));
  // The re-open runs on the open thread; the pair's other half comes with it.
  EXPECT_EQ(seen, (std::vector<AudioEvent>{{0, AudioEventKind::DevicesChanged, 0, 0},
                                           {0, AudioEventKind::DefaultChanged, 1, 0},
                                           opened(1, AudioRole::Microphone, 0),
                                           opened(3, AudioRole::Speaker, 0)}));
  EXPECT_EQ(engine->running_device(AudioRole::Speaker), 3u);
}

TEST_F(EngineReopen, AMovedDefaultLeavesASelectedSpeakerAlone) {
  add_default_pair();
  add_headset();
  // The headset's arrival is delivered before the engine listens, so the only
  // report left to see is the moved default.
  sim::flush_notifications();
  make();
  ASSERT_TRUE(engine->devices());
  ASSERT_EQ(engine->select(AudioRole::Speaker, 3), SelectOutcome::Accepted);
  ASSERT_TRUE(engine->activate());
  events();
  sim::set_default_output(headset);
  sim::flush_notifications();
  ASSERT_TRUE(poll_for({0, AudioEventKind::DefaultChanged, 1, 0}));
  EXPECT_EQ(settle(), std::vector<AudioEvent>{});
  EXPECT_FALSE(engine->open_in_flight());
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(EngineReopen, ALostSelectedDeviceFallsBackToTheDefaultAndIsFollowedWhenReplugged) {
  add_default_pair();
  add_headset();
  make();
  ASSERT_TRUE(engine->devices());
  ASSERT_EQ(engine->select(AudioRole::Speaker, 3), SelectOutcome::Accepted);
  ASSERT_TRUE(engine->activate());
  events();

  sim::remove_device(headset);
  sim::flush_notifications();
  ASSERT_TRUE(poll_for(opened(2, AudioRole::Speaker)));
  for (auto e : settle()) seen.push_back(e);
  // Both halves of the unit stopped; the re-open asks for the default while the choice is
  // absent. Nothing more follows: the dead unit's later reports are about replaced devices.
  EXPECT_EQ(seen, (std::vector<AudioEvent>{{0, AudioEventKind::DevicesChanged, 0, 0},
                                           {1, AudioEventKind::DeviceLost, 0, 0},
                                           {3, AudioEventKind::DeviceLost, 1, 0},
                                           opened(1, AudioRole::Microphone),
                                           opened(2, AudioRole::Speaker)}));
  EXPECT_EQ(engine->selected()[1], 3u);  // the choice stays
  EXPECT_EQ(engine->running_device(AudioRole::Speaker), 2u);

  // Plugged in again: same id, and the speaker moves back to it.
  seen.clear();
  headset = sim::add_device(headset_spec("usb-headset", "USB Headset"));
  sim::flush_notifications();
  ASSERT_TRUE(poll_for(opened(3, AudioRole::Speaker)));
  EXPECT_EQ(engine->running_device(AudioRole::Speaker), 3u);
  EXPECT_EQ(sim::stats().last_output_device, headset);
}

TEST_F(EngineReopen, ChangingEchoCancellationReopensThePairWithTheNewChoice) {
  add_default_pair();
  make();
  engine->set_system_echo_cancellation(false);  // stopped: only stored
  EXPECT_TRUE(events().empty());
  ASSERT_TRUE(engine->activate());
  EXPECT_EQ(sim::stats().last_bypass, 1u);
  EXPECT_FALSE(engine->timing().microphone_echo_cancelling);
  events();
  engine->set_system_echo_cancellation(true);
  EXPECT_EQ(events(), (std::vector<AudioEvent>{opened(1, AudioRole::Microphone), opened(2, AudioRole::Speaker)}));
  EXPECT_EQ(sim::stats().last_bypass, 0u);
  EXPECT_TRUE(engine->timing().microphone_echo_cancelling);
}

}  // namespace
}  // namespace tovrek::audio
