// Opening and closing units through the backend: formats, keys, the single
// voice-processing unit and its cache, delays, liveness and the platform's refusals.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "simulated_system.hpp"
#include "tovrek-audio/audio_unit.hpp"
#include "tovrek-audio/core_audio_backend.hpp"
#include "tovrek-audio/platform/host_clock.hpp"

namespace tovrek::audio {
namespace {

using namespace platform;
using testing::microphone_spec;
using testing::speaker_spec;

class UnitOpen : public testing::SimulatedSystem {
 protected:
  void SetUp() override {
    SimulatedSystem::SetUp();
    backend = CoreAudioBackend::create();
  }
  void TearDown() override {
    backend.reset();
    SimulatedSystem::TearDown();
  }
  // A duplex open and close, which leaves a voice-processing unit in the cache.
  void prime_cache() {
    auto both = backend->open_duplex(std::nullopt, std::nullopt, 960, 48000);
    ASSERT_TRUE(both.capture) << to_string(both.capture.error());
  }
  std::string refusal(const PlaybackResult& r) {
    if (r) return "opened";
    EXPECT_EQ(r.error().kind, AudioError::Kind::Refused);
    return r.error().text;
  }
  std::string refusal(const CaptureResult& r) {
    if (r) return "opened";
    EXPECT_EQ(r.error().kind, AudioError::Kind::Refused);
    return r.error().text;
  }
  std::unique_ptr<CoreAudioBackend> backend;
};

TEST_F(UnitOpen, FormatsOutsideTheUnitsRangeAreRefused) {
  add_default_pair();
  struct Case {
    uint32_t rate;
    uint64_t frames;
  } refused[] = {{7999, 159}, {384001, 960}, {48000, 0}, {8000, 8001}, {0, 0}};
  for (auto& c : refused) {
    auto expected = fmt::format("{} Hz in frames of {} is not a format the unit takes", c.rate, c.frames);
    EXPECT_EQ(refusal(backend->open_speaker(std::nullopt, c.frames, c.rate)), expected);
    auto both = backend->open_duplex(std::nullopt, std::nullopt, c.frames, c.rate);
    EXPECT_EQ(refusal(both.capture), expected);
    EXPECT_EQ(refusal(both.playback), expected);
  }
  EXPECT_TRUE(backend->open_speaker(std::nullopt, 8000, 8000));
  EXPECT_TRUE(backend->open_ringer(std::nullopt, 7680, 384000));
}

TEST_F(UnitOpen, DuplexOpenHandsOutBothSidesOfOneUnit) {
  add_default_pair();
  uint64_t running = sim::stats().units_running;
  auto both = backend->open_duplex(std::nullopt, std::nullopt, 960, 48000);
  ASSERT_TRUE(both.capture && both.playback);
  auto& capture = *both.capture;
  auto& playback = *both.playback;
  EXPECT_EQ(capture->format(), (DeviceFormat{960, 48000}));
  EXPECT_EQ(playback->format(), (DeviceFormat{960, 48000}));
  EXPECT_EQ(capture->device_key(), "BuiltInMicrophoneDevice");
  EXPECT_EQ(playback->device_key(), "BuiltInSpeakerDevice");
  EXPECT_TRUE(capture->system_echo_cancellation());
  EXPECT_EQ(sim::stats().last_bypass, 0u);
  EXPECT_EQ(sim::stats().units_running, running + 1);
  EXPECT_FALSE(capture->check_alive());
  EXPECT_EQ(capture->meter()->window(), 4800u);
  EXPECT_EQ(capture->meter()->gain(), kUnityGain);
  EXPECT_NE(capture->meter(), playback->meter());
  EXPECT_EQ(capture->meter(), capture->meter());

  both.capture->reset();  // one side alone closes nothing
  EXPECT_EQ(sim::stats().units_running, running + 1);
  EXPECT_EQ(playback->queued(), 0u);
  both.playback->reset();
  EXPECT_EQ(sim::stats().units_running, running);
  EXPECT_EQ(voice_processing_open().load(), 0);
}

TEST_F(UnitOpen, EchoCancellationOffBypassesVoiceProcessing) {
  add_default_pair();
  backend->set_system_echo_cancellation(false);
  auto both = backend->open_duplex(std::nullopt, std::nullopt, 960, 48000);
  ASSERT_TRUE(both.capture);
  EXPECT_FALSE((*both.capture)->system_echo_cancellation());
  EXPECT_EQ(sim::stats().last_bypass, 1u);
}

TEST_F(UnitOpen, ACachedUnitOpenedWithEchoCancellationRunsItAgain) {
  add_default_pair();
  backend->set_system_echo_cancellation(false);
  prime_cache();
  EXPECT_EQ(sim::stats().last_bypass, 1u);
  backend->set_system_echo_cancellation(true);
  auto created = sim::stats().instances_created;
  auto both = backend->open_duplex(std::nullopt, std::nullopt, 960, 48000);
  ASSERT_TRUE(both.capture);
  EXPECT_EQ(sim::stats().instances_created, created) << "the cached unit";
  EXPECT_EQ(sim::stats().last_bypass, 0u);
  EXPECT_TRUE((*both.capture)->system_echo_cancellation());
}

TEST_F(UnitOpen, ACachedUnitOpenedForTheDefaultsLeavesItsOldDevices) {
  add_default_pair();
  sim::add_device(microphone_spec("usb-mic", "USB Mic"));
  sim::add_device(speaker_spec("usb-out", "USB Out"));
  {
    auto both = backend->open_duplex("usb-mic", "usb-out", 960, 48000);
    ASSERT_TRUE(both.capture);
  }
  auto created = sim::stats().instances_created;
  auto both = backend->open_duplex(std::nullopt, std::nullopt, 960, 48000);
  ASSERT_TRUE(both.capture);
  EXPECT_EQ(sim::stats().instances_created, created) << "the cached unit";
  EXPECT_EQ(sim::stats().last_input_device, mic);
  EXPECT_EQ(sim::stats().last_output_device, speaker);
  EXPECT_EQ((*both.capture)->device_key(), "BuiltInMicrophoneDevice");
  EXPECT_EQ((*both.playback)->device_key(), "BuiltInSpeakerDevice");
}

TEST_F(UnitOpen, KeysSelectDevicesByUidAndUnknownKeysFallBackToTheDefault) {
  add_default_pair();
  AudioObjectID usb_mic = sim::add_device(microphone_spec("usb-mic", "USB Mic"));
  AudioObjectID usb_out = sim::add_device(speaker_spec("usb-out", "USB Out"));
  auto no_uid = speaker_spec("", "No UID");
  no_uid.uid.reset();
  AudioObjectID plain = sim::add_device(no_uid);
  {
    auto both = backend->open_duplex("usb-mic", "usb-out", 960, 48000);
    ASSERT_TRUE(both.capture);
    EXPECT_EQ(sim::stats().last_input_device, usb_mic);
    EXPECT_EQ(sim::stats().last_output_device, usb_out);
    EXPECT_EQ((*both.capture)->device_key(), "usb-mic");
    EXPECT_EQ((*both.playback)->device_key(), "usb-out");
  }
  auto missing = backend->open_speaker("no-such-device", 960, 48000);
  ASSERT_TRUE(missing);
  EXPECT_EQ(sim::stats().last_output_device, speaker);
  EXPECT_EQ((*missing)->device_key(), "BuiltInSpeakerDevice");
  missing->reset();
  // A key of the id form names no UID, so it selects nothing either.
  sim::set_default_output(plain);
  auto by_id = backend->open_ringer(fmt::format("coreaudio:{}", usb_out), 960, 48000);
  ASSERT_TRUE(by_id);
  EXPECT_EQ(sim::stats().last_output_device, plain);
  EXPECT_EQ((*by_id)->device_key(), fmt::format("coreaudio:{}", plain));
}

TEST_F(UnitOpen, SecondDuplexOpenWaitsTwoSecondsThenIsRefused) {
  add_default_pair();
  sim::use_virtual_clock(true);
  auto first = backend->open_duplex(std::nullopt, std::nullopt, 960, 48000);
  ASSERT_TRUE(first.capture);
  Instant before = host_now();
  auto second = backend->open_duplex(std::nullopt, std::nullopt, 960, 48000);
  EXPECT_GE(host_now() - before, Duration::from_secs(2));
  EXPECT_EQ(refusal(second.capture), "a voice-processing I/O unit is already open in this process");
  EXPECT_EQ(refusal(second.playback), "a voice-processing I/O unit is already open in this process");
  EXPECT_EQ(refusal(backend->open_microphone(std::nullopt, 960, 48000)),
            "a voice-processing I/O unit is already open in this process");
  // Output-only units are not limited.
  EXPECT_TRUE(backend->open_speaker(std::nullopt, 960, 48000));
  first = {make_unexpected(AudioError::no_device()), make_unexpected(AudioError::no_device())};
  EXPECT_TRUE(backend->open_microphone(std::nullopt, 960, 48000));
}

TEST_F(UnitOpen, MicrophoneAloneKeepsTheUnitOpenWhileItsHandleLives) {
  add_default_pair();
  uint64_t running = sim::stats().units_running;
  auto mic_only = backend->open_microphone(std::nullopt, 320, 16000);
  ASSERT_TRUE(mic_only);
  EXPECT_EQ((*mic_only)->device_key(), "BuiltInMicrophoneDevice");
  EXPECT_EQ((*mic_only)->format(), (DeviceFormat{320, 16000}));
  EXPECT_EQ(sim::stats().units_running, running + 1);
  mic_only->reset();
  EXPECT_EQ(sim::stats().units_running, running);
}

TEST_F(UnitOpen, ClosedDuplexUnitIsReusedAndAFailedReuseRetriesWithAFreshUnit) {
  add_default_pair();
  prime_cache();
  auto created = sim::stats().instances_created;
  auto disposed = sim::stats().instances_disposed;
  prime_cache();  // reuses the cached unit and puts it back
  EXPECT_EQ(sim::stats().instances_created, created);
  EXPECT_EQ(sim::stats().instances_disposed, disposed);

  sim::fail_unit_set_property(kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0,
                              kAudioUnitErr_InvalidPropertyValue, 1);
  auto both = backend->open_duplex(std::nullopt, std::nullopt, 960, 48000);
  ASSERT_TRUE(both.capture) << to_string(both.capture.error());
  EXPECT_EQ(sim::stats().instances_created, created + 1);
  EXPECT_EQ(sim::stats().instances_disposed, disposed + 1);
}

TEST_F(UnitOpen, MissingUnitKindsAreReported) {
  add_default_pair();
  sim::remove_component(kAudioUnitSubType_HALOutput);
  EXPECT_EQ(refusal(backend->open_speaker(std::nullopt, 960, 48000)), "no voice-processing I/O unit on this system");
  // The cached voice-processing unit fails, and no fresh one can be made.
  prime_cache();
  sim::remove_component(kAudioUnitSubType_VoiceProcessingIO);
  sim::fail_unit_call(sim::UnitCall::Initialize, -1, 1);
  auto both = backend->open_duplex(std::nullopt, std::nullopt, 960, 48000);
  EXPECT_EQ(refusal(both.capture), "no voice-processing I/O unit on this system");
  EXPECT_EQ(voice_processing_open().load(), 0);
}

TEST_F(UnitOpen, EachConfigurationStepNamesItselfWhenRefused) {
  add_default_pair();
  AudioObjectID usb_mic = sim::add_device(microphone_spec("usb-mic", "USB Mic"));
  (void)usb_mic;
  struct Case {
    AudioUnitPropertyID id;
    AudioUnitScope scope;
    AudioUnitElement element;
    bool duplex;
    const char* text;
  } cases[] = {
      {kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, false, "AudioUnitSetProperty (EnableIO, input)"},
      {kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, true, "AudioUnitSetProperty (EnableIO, output)"},
      {kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, false,
       "AudioUnitSetProperty (CurrentDevice, speaker)"},
      {kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 1, true,
       "AudioUnitSetProperty (CurrentDevice, microphone)"},
      {kAUVoiceIOProperty_BypassVoiceProcessing, kAudioUnitScope_Global, 0, true,
       "AudioUnitSetProperty (BypassVoiceProcessing)"},
      {kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, false,
       "AudioUnitSetProperty (MaximumFramesPerSlice)"},
      {kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, true, "AudioUnitSetProperty (StreamFormat, capture)"},
      {kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, false,
       "AudioUnitSetProperty (StreamFormat, playback)"},
      {kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, false, "AudioUnitSetProperty (SetRenderCallback)"},
      {kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0, true,
       "AudioUnitSetProperty (SetInputCallback)"},
  };
  backend->set_system_echo_cancellation(false);
  for (auto& c : cases) {
    sim::reset();
    add_default_pair();
    sim::add_device(microphone_spec("usb-mic", "USB Mic"));
    sim::fail_unit_set_property(c.id, c.scope, c.element, kAudioUnitErr_InvalidPropertyValue);
    std::string expected = std::string(c.text) + " returned -10851";
    if (c.duplex) {
      auto both = backend->open_duplex("usb-mic", "BuiltInSpeakerDevice", 960, 48000);
      EXPECT_EQ(refusal(both.capture), expected);
      EXPECT_EQ(refusal(both.playback), expected);
    } else {
      EXPECT_EQ(refusal(backend->open_speaker("BuiltInSpeakerDevice", 960, 48000)), expected);
    }
    EXPECT_EQ(voice_processing_open().load(), 0) << c.text;
  }
}

TEST_F(UnitOpen, PlatformCallsNameThemselvesWhenRefused) {
  struct Case {
    sim::UnitCall call;
    OSStatus status;
    const char* text;
  } cases[] = {
      {sim::UnitCall::InstanceNew, -108, "AudioComponentInstanceNew returned -108"},
      {sim::UnitCall::Initialize, kAudioUnitErr_InvalidScope, "AudioUnitInitialize returned -10866"},
      {sim::UnitCall::Start, static_cast<OSStatus>(four_cc("!dev")), "AudioOutputUnitStart returned '!dev' (560227702)"},
  };
  for (auto& c : cases) {
    sim::reset();
    add_default_pair();
    sim::fail_unit_call(c.call, c.status);
    EXPECT_EQ(refusal(backend->open_speaker(std::nullopt, 960, 48000)), c.text);
    EXPECT_EQ(sim::stats().units_running, 0u);
  }
}

TEST_F(UnitOpen, FormatReadBackMustMatchWhatWasSet) {
  add_default_pair();
  sim::mismatch_format_read_back(true);
  EXPECT_EQ(refusal(backend->open_speaker(std::nullopt, 960, 48000)),
            "AudioUnitGetProperty (StreamFormat) returned -10868");
  auto both = backend->open_duplex(std::nullopt, std::nullopt, 960, 48000);
  EXPECT_EQ(refusal(both.capture), "AudioUnitGetProperty (StreamFormat) returned -10868");
  sim::mismatch_format_read_back(false);
  sim::fail_unit_get_property(kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, -50);
  EXPECT_EQ(refusal(backend->open_speaker(std::nullopt, 960, 48000)), "AudioUnitGetProperty (StreamFormat) returned -50");
}

TEST_F(UnitOpen, SelectingADeviceFailsWhenTheDeviceListCannotBeRead) {
  add_default_pair();
  sim::fail_property(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, -50);
  EXPECT_EQ(refusal(backend->open_speaker("BuiltInSpeakerDevice", 960, 48000)),
            "AudioObjectGetPropertyData (Devices) returned -50");
  // Without a key nothing is listed before the start, and the keys come out empty.
  auto out = backend->open_speaker(std::nullopt, 960, 48000);
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)->device_key(), "");
}

TEST_F(UnitOpen, DelaysComeFromTheDeviceLatencies) {
  auto m = microphone_spec("mic", "Mic");
  m.input_timing = {32, 16, 8};
  m.buffer_frames = 480;
  m.nominal_rate = 48000.0;
  auto s = speaker_spec("spk", "Speaker");
  s.output_timing = {24, 48, 16};
  s.buffer_frames = 480;
  s.nominal_rate = 44099.6;  // rounds to 44100
  mic = sim::add_device(m);
  speaker = sim::add_device(s);
  sim::set_default_input(mic);
  sim::set_default_output(speaker);
  const Duration out_side = Duration::from_nanos(568ull * 1'000'000'000 / 44100);  // 12.879818 ms
  const Duration in_side = Duration::from_nanos(536ull * 1'000'000'000 / 48000);   // 11.166666 ms
  {
    auto both = backend->open_duplex(std::nullopt, std::nullopt, 960, 48000);
    ASSERT_TRUE(both.capture);
    EXPECT_EQ((*both.capture)->delay(), out_side + in_side);
    EXPECT_EQ((*both.playback)->delay(), Duration());
  }
  auto alone = backend->open_speaker(std::nullopt, 960, 48000);
  ASSERT_TRUE(alone);
  EXPECT_EQ((*alone)->delay(), out_side);
}

TEST_F(UnitOpen, ASideWithoutANominalRateAddsNoDelay) {
  auto s = speaker_spec("spk", "Speaker");
  s.output_timing = {24, std::nullopt, std::nullopt};
  s.buffer_frames.reset();
  s.nominal_rate.reset();
  sim::set_default_output(sim::add_device(s));
  auto out = backend->open_speaker(std::nullopt, 960, 48000);
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)->delay(), Duration());
}

TEST_F(UnitOpen, DeadDeviceIsSeenOnceAndStaysDead) {
  add_default_pair();
  uint64_t running = sim::stats().units_running;
  auto both = backend->open_duplex(std::nullopt, std::nullopt, 960, 48000);
  ASSERT_TRUE(both.capture);
  auto& capture = *both.capture;
  auto& playback = *both.playback;
  std::vector<int16_t> loud(10, 500);
  capture->meter()->apply(loud);
  ASSERT_EQ(capture->meter()->level(), 500);
  EXPECT_FALSE(playback->check_alive());
  sim::set_alive(mic, false);
  EXPECT_TRUE(capture->check_alive());
  EXPECT_EQ(sim::stats().units_running, running);  // stopped
  EXPECT_EQ(capture->meter()->level(), 0) << "meters reset";
  sim::set_alive(mic, true);
  EXPECT_TRUE(capture->check_alive()) << "sticky";
  EXPECT_TRUE(playback->check_alive()) << "the same unit";
  // The rings still take and give; only the callbacks stopped.
  std::vector<int16_t> block(960, 7);
  EXPECT_TRUE(playback->write(block));
  EXPECT_EQ(playback->queued(), 960u);
  EXPECT_EQ(sim::run_io_cycle(480), 0u);
  EXPECT_EQ(playback->queued(), 960u);
}

TEST_F(UnitOpen, UnpluggedOutputDeviceCountsAsDead) {
  add_default_pair();
  auto out = backend->open_speaker(std::nullopt, 960, 48000);
  ASSERT_TRUE(out);
  EXPECT_FALSE((*out)->check_alive());
  sim::remove_device(speaker);
  EXPECT_TRUE((*out)->check_alive());
}

TEST_F(UnitOpen, AUnitStoppedByADeadDeviceIsNotCached) {
  add_default_pair();
  prime_cache();
  auto created = sim::stats().instances_created;
  {
    auto both = backend->open_duplex(std::nullopt, std::nullopt, 960, 48000);  // the cached unit
    ASSERT_TRUE(both.capture);
    sim::set_alive(speaker, false);
    EXPECT_TRUE((*both.capture)->check_alive());
  }
  sim::set_alive(speaker, true);
  prime_cache();
  EXPECT_EQ(sim::stats().instances_created, created + 1);
}

}  // namespace
}  // namespace tovrek::audio
