// Opening devices: the synchronous open of activation, the device-opening thread that
// attach and the poll use, its answer taken by the poll, an answer that comes late, an open
// abandoned by a close, whether the platform has anything to open, and failures.
#include "engine_fixture.hpp"

namespace tovrek::audio {
namespace {

using namespace testing;

class EngineOpen : public EngineOnSimulator {};

TEST_F(EngineOpen, ActivationOpensMicrophoneAndSpeakerAsOnePairOnTheDefaults) {
  add_default_pair();
  make();
  ASSERT_TRUE(engine->activate());
  // The list did not know the opened devices yet: a listing made on the spot gives them ids.
  EXPECT_EQ(events(), (std::vector<AudioEvent>{opened(1, AudioRole::Microphone), opened(2, AudioRole::Speaker)}));
  EXPECT_TRUE(engine->probed());
  EXPECT_EQ(engine->running_device(AudioRole::Microphone), 1u);
  EXPECT_EQ(engine->running_device(AudioRole::Speaker), 2u);
  EXPECT_EQ(engine->running_device(AudioRole::Ringer), 0u);
  AudioTiming t = engine->timing();
  EXPECT_TRUE(t.microphone_open && t.speaker_open && t.pump_running && t.microphone_echo_cancelling);
  EXPECT_EQ(t.microphone_rate, 48000u);
  EXPECT_EQ(engine->slots()[0].frames, 960u);
  sim::Stats s = sim::stats();
  EXPECT_EQ(s.units_running, 1u);  // one voice-processing unit for both
  EXPECT_EQ(s.last_input_device, mic);
  EXPECT_EQ(s.last_output_device, speaker);
}

TEST_F(EngineOpen, AnAutomaticAttachOpensOnTheOpenThreadAndThePollReportsIt) {
  add_default_pair();
  make(false);
  auto client = std::make_shared<ClientRecord>();
  ASSERT_TRUE(engine->attach(7, client_of(client)));
  EXPECT_TRUE(engine->pump_running());
  ASSERT_TRUE(engine->open_in_flight());
  EXPECT_TRUE(events().empty());  // the outcome comes with a later poll
  EXPECT_EQ(settle(), (std::vector<AudioEvent>{opened(1, AudioRole::Microphone), opened(2, AudioRole::Speaker)}));
  EXPECT_TRUE(engine->timing().microphone_open);
  EXPECT_EQ(engine->running_device(AudioRole::Speaker), 2u);

  engine->detach(7);
  EXPECT_FALSE(engine->pump_running());
  EXPECT_FALSE(engine->timing().speaker_open);
}

// Whether an attach now would find nothing to open: only in automatic mode, and only when
// the platform has no microphone or no speaker. Asking opens and attaches nothing.
TEST_F(EngineOpen, TheQueryFindsNothingToOpenWhenTheMicrophoneOrTheSpeakerIsMissing) {
  struct Case {
    const char* what;
    bool microphone;
    bool speaker;
    bool manual;
    bool nothing;
  };
  const Case cases[] = {
      {"no device at all", false, false, false, true},
      {"a microphone and no speaker", true, false, false, true},
      {"a speaker and no microphone", false, true, false, true},
      {"both defaults", true, true, false, false},
      {"manual activation opens nothing at attach", false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::reset();
    sim::use_virtual_clock(true);
    if (c.microphone) sim::set_default_input(sim::add_device(microphone_spec("mic", "Microphone")));
    if (c.speaker) sim::set_default_output(sim::add_device(speaker_spec("spk", "Speakers")));
    sim::flush_notifications();
    make(c.manual);
    const uint64_t units_before = sim::stats().units_started;
    EXPECT_EQ(engine->finds_nothing_to_open(), c.nothing);
    EXPECT_TRUE(engine->attached().empty());
    EXPECT_TRUE(engine->pending_client_ids().empty());
    EXPECT_FALSE(engine->pump_running());
    EXPECT_FALSE(engine->open_in_flight());
    EXPECT_TRUE(engine->open_requests().empty());
    engine->poll();
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(sim::stats().units_started, units_before);
    engine.reset();
  }
}

// A platform too slow to say whether it has devices is not taken for one without.
TEST_F(EngineOpen, AListingThatHangsIsNotTakenForAnEmptyPlatform) {
  make(false, kShortWait);
  sim::hold_listing();
  EXPECT_FALSE(engine->finds_nothing_to_open());
  sim::wait_listing_blocked();  // the answer was the wait running out, not the listing's
  sim::release_listing();
  EXPECT_TRUE(poll_until([&] { return engine->finds_nothing_to_open(); }));
}

// The query is for the caller to ask: attach on an empty platform attaches as ever, and
// the failed opens arrive as events.
TEST_F(EngineOpen, AnAttachWithNoDeviceStillAttachesAndReportsTheFailedOpens) {
  make(false);
  ASSERT_TRUE(engine->attach(7, client_of(std::make_shared<ClientRecord>())));
  EXPECT_EQ(engine->attached(), std::vector<uint64_t>{7});
  EXPECT_TRUE(engine->pump_running());
  EXPECT_EQ(settle(), (std::vector<AudioEvent>{failed(AudioRole::Microphone), failed(AudioRole::Speaker)}));
  EXPECT_EQ(engine->attached(), std::vector<uint64_t>{7});
  EXPECT_FALSE(engine->timing().microphone_open);
}

TEST_F(EngineOpen, AnOpenAnsweringLateReportsTimedOutAndThenOpened) {
  add_default_pair();
  make(false, kShortWait);
  sim::hold_unit_call(sim::HeldUnitCall::Start);
  ASSERT_TRUE(engine->attach(7, client_of(std::make_shared<ClientRecord>())));
  sim::wait_unit_call_blocked(sim::HeldUnitCall::Start);

  std::vector<AudioEvent> seen;
  ASSERT_TRUE(poll_until([&] {
    for (auto e : events()) seen.push_back(e);
    return seen.size() >= 2;
  }));
  EXPECT_EQ(seen, (std::vector<AudioEvent>{failed(AudioRole::Microphone), failed(AudioRole::Speaker)}));
  EXPECT_TRUE(engine->open_in_flight());  // the thread keeps its chance
  EXPECT_TRUE(engine->pending_open()->timeout_reported);
  engine->poll();
  EXPECT_TRUE(events().empty());  // reported once

  sim::release_unit_call(sim::HeldUnitCall::Start);
  EXPECT_EQ(settle(), (std::vector<AudioEvent>{opened(1, AudioRole::Microphone), opened(2, AudioRole::Speaker)}));
  EXPECT_TRUE(engine->timing().microphone_open);
}

TEST_F(EngineOpen, ClosingWhileAnOpenIsSilentReportsNothingAndClosesWhatItOpens) {
  add_default_pair();
  make(false, kShortWait);
  sim::hold_unit_call(sim::HeldUnitCall::Start);
  ASSERT_TRUE(engine->attach(7, client_of(std::make_shared<ClientRecord>())));
  sim::wait_unit_call_blocked(sim::HeldUnitCall::Start);
  engine->detach(7);  // nothing attached: the devices close, the open is abandoned
  EXPECT_FALSE(engine->pump_running());
  EXPECT_FALSE(engine->open_in_flight());

  sim::release_unit_call(sim::HeldUnitCall::Start);
  for (const auto& t : engine->close_tokens()) ASSERT_TRUE(t->wait_for(kGenerousWait));
  engine->poll();
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(sim::stats().units_running, 0u);

  // A new start opens afresh, and only its own open is reported.
  ASSERT_TRUE(engine->attach(8, client_of(std::make_shared<ClientRecord>())));
  EXPECT_EQ(engine->pump_epoch(), 2u);
  EXPECT_EQ(settle(), (std::vector<AudioEvent>{opened(1, AudioRole::Microphone), opened(2, AudioRole::Speaker)}));
  EXPECT_EQ(sim::stats().units_running, 1u);
}

TEST_F(EngineOpen, AFailedOpenLeavesTheRolesClosedAndIsReportedOncePerRole) {
  add_default_pair();
  make();
  sim::fail_unit_call(sim::UnitCall::Start, -50, 2);  // the fresh unit and its one retry
  auto r = engine->activate();
  ASSERT_FALSE(r);
  EXPECT_EQ(to_string(r.error()), "the platform refused the device: AudioOutputUnitStart returned -50");
  EXPECT_EQ(events(), (std::vector<AudioEvent>{failed(AudioRole::Microphone), failed(AudioRole::Speaker)}));
  EXPECT_TRUE(engine->pump_running());
  EXPECT_FALSE(engine->timing().microphone_open);
  EXPECT_FALSE(engine->timing().speaker_open);
}

TEST_F(EngineOpen, AnOpenedDeviceTheListCannotNameIsReportedAsDeviceZero) {
  add_default_pair();
  make();
  sim::fail_property(platform::kAudioObjectSystemObject, platform::kAudioHardwarePropertyDevices,
                     platform::kAudioObjectPropertyScopeGlobal, -50);
  ASSERT_TRUE(engine->activate());
  EXPECT_EQ(events(), (std::vector<AudioEvent>{opened(0, AudioRole::Microphone), opened(0, AudioRole::Speaker)}));
  EXPECT_TRUE(engine->timing().microphone_open);
  EXPECT_FALSE(engine->probed());
}

TEST_F(EngineOpen, WithoutATransmitSinkActivationOpensNothing) {
  add_default_pair();
  engine = std::make_unique<AudioEngine>(CoreAudioBackend::create(), config(true, kGenerousWait), nullptr,
                                         [] { return platform::host_now(); });
  uint64_t started = sim::stats().units_started;
  EXPECT_TRUE(engine->activate());
  EXPECT_FALSE(engine->pump_running());
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(sim::stats().units_started, started);
}

}  // namespace
}  // namespace tovrek::audio
