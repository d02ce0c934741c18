// Listing the platform's devices through the backend interface.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>

#include "simulated_system.hpp"
#include "tovrek-audio/core_audio_backend.hpp"

namespace tovrek::audio {
namespace {

using namespace platform;
using testing::microphone_spec;
using testing::speaker_spec;

class DeviceList : public testing::SimulatedSystem {
 protected:
  std::vector<PlatformDevice> list() {
    auto backend = CoreAudioBackend::create();
    size_t live = sim::cf_live_objects();
    auto devices = backend->list_devices();
    EXPECT_EQ(sim::cf_live_objects(), live) << "every value read was released";
    EXPECT_TRUE(devices) << devices.error();
    return devices ? *devices : std::vector<PlatformDevice>{};
  }
  std::string list_error() {
    auto devices = CoreAudioBackend::create()->list_devices();
    return devices ? std::string("listed") : devices.error();
  }
  const PlatformDevice* find(const std::vector<PlatformDevice>& l, const std::string& key) {
    for (auto& d : l)
      if (d.key == key) return &d;
    return nullptr;
  }
};

TEST_F(DeviceList, ListsNamesKeysChannelsAndDefaultsInPlatformOrder) {
  add_default_pair();
  auto headset = microphone_spec("AppleUSBAudioEngine:Jabra:1", "Jabra Evolve 40", {1});
  headset.output_buffers = {2};
  headset.transport = kAudioDeviceTransportTypeUSB;
  sim::add_device(headset);
  auto l = list();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], (PlatformDevice{"BuiltInMicrophoneDevice", "MacBook Pro Microphone", 1, 0, true, false}));
  EXPECT_EQ(l[1], (PlatformDevice{"BuiltInSpeakerDevice", "MacBook Pro Speakers", 0, 2, false, true}));
  EXPECT_EQ(l[2], (PlatformDevice{"AppleUSBAudioEngine:Jabra:1", "Jabra Evolve 40", 1, 2, false, false}));
}

TEST_F(DeviceList, EmptySystemListsNothing) { EXPECT_TRUE(list().empty()); }

TEST_F(DeviceList, DeviceWithoutUidOrWithAnEmptyOneIsKeyedByItsId) {
  auto none = speaker_spec("x", "HDMI");
  none.uid.reset();
  AudioObjectID a = sim::add_device(none);
  AudioObjectID b = sim::add_device(speaker_spec("", "AirPlay"));
  auto l = list();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].key, fmt::format("coreaudio:{}", a));
  EXPECT_EQ(l[0].name, "HDMI");
  EXPECT_EQ(l[1].key, fmt::format("coreaudio:{}", b));
}

TEST_F(DeviceList, UnreadableNameIsEmptyAndUnicodeNamesSurvive) {
  auto unnamed = speaker_spec("u1", "");
  unnamed.name.reset();
  sim::add_device(unnamed);
  sim::add_device(speaker_spec("u2", "Kopfhörer – Café 🎧"));
  AudioObjectID cut = sim::add_device(speaker_spec("u3", "Cut short"));
  sim::short_property(cut, kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal);
  auto l = list();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].name, "");
  EXPECT_EQ(l[1].name, "Kopfhörer – Café 🎧");
  EXPECT_EQ(l[2].name, "");
  EXPECT_EQ(l[2].key, "u3");
}

TEST_F(DeviceList, PrivateAggregatesAreLeftOut) {
  struct Case {
    const char* uid;
    std::optional<sim::PrivateValue> composition;
    bool listed;
  } cases[] = {
      {"private-bool", sim::PrivateValue{true}, false},
      {"private-number", sim::PrivateValue{int64_t{1}}, false},
      {"public-bool", sim::PrivateValue{false}, true},
      {"public-number", sim::PrivateValue{int64_t{0}}, true},
      {"fraction", sim::PrivateValue{0.5}, true},  // not an exact 32-bit integer
      {"text", sim::PrivateValue{std::string("yes")}, true},
      {"no-key", sim::PrivateValue{std::monostate{}}, true},
      {"unreadable", std::nullopt, true},
  };
  for (auto& c : cases) {
    auto d = speaker_spec(c.uid, c.uid);
    d.transport = kAudioDeviceTransportTypeAggregate;
    d.composition = c.composition;
    sim::add_device(d);
  }
  // Only an aggregate is looked at: a private flag on another transport does not count.
  auto builtin = speaker_spec("builtin-private", "b");
  builtin.composition = sim::PrivateValue{true};
  sim::add_device(builtin);
  auto l = list();
  for (auto& c : cases) EXPECT_EQ(find(l, c.uid) != nullptr, c.listed) << c.uid;
  EXPECT_NE(find(l, "builtin-private"), nullptr);
}

TEST_F(DeviceList, TappedDeviceLeavesOutItsLastInputBuffer) {
  auto one = microphone_spec("tapped-one", "t1", {2});
  one.tapd = 1;
  sim::add_device(one);
  auto two = microphone_spec("tapped-two", "t2", {2, 2});
  two.tapd = 7;
  sim::add_device(two);
  auto zero = microphone_spec("tap-zero", "t0", {2});
  zero.tapd = 0;
  sim::add_device(zero);
  auto l = list();
  EXPECT_EQ(find(l, "tapped-one")->input_channels, 0u);
  EXPECT_EQ(find(l, "tapped-two")->input_channels, 2u);
  EXPECT_EQ(find(l, "tap-zero")->input_channels, 2u);
}

TEST_F(DeviceList, ChannelSumsSaturate) {
  auto d = speaker_spec("wide", "wide", {2, 4, 4294967295u});
  d.input_buffers = {4294967295u, 1};
  sim::add_device(d);
  auto l = list();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].output_channels, 4294967295u);
  EXPECT_EQ(l[0].input_channels, 4294967295u);
}

TEST_F(DeviceList, StreamConfigurationStopsAtTheFirstRecordThatDoesNotFit) {
  AudioObjectID id = sim::add_device(speaker_spec("short-config", "s"));
  std::vector<uint8_t> bytes(8 + 16 * 2, 0);  // says three buffers, holds two
  uint32_t count = 3, two = 2, six = 6;
  std::memcpy(bytes.data(), &count, 4);
  std::memcpy(bytes.data() + 8, &two, 4);
  std::memcpy(bytes.data() + 24, &six, 4);
  sim::set_stream_configuration_bytes(id, kAudioObjectPropertyScopeOutput, bytes);
  sim::fail_property(id, kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput, -50);
  auto l = list();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].output_channels, 8u);
  EXPECT_EQ(l[0].input_channels, 0u);
}

TEST_F(DeviceList, WithoutADefaultInputNothingIsMarked) {
  add_default_pair();
  sim::set_default_input(0);
  auto l = list();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_FALSE(l[0].default_input);
  EXPECT_FALSE(l[1].default_input);
  EXPECT_TRUE(l[1].default_output);
}

TEST_F(DeviceList, FailuresOfTheSystemReadsFailTheWholeList) {
  add_default_pair();
  sim::fail_property(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, -50);
  EXPECT_EQ(list_error(), "AudioObjectGetPropertyData (Devices) returned -50");
  sim::reset();
  sim::fail_property_size(kAudioObjectSystemObject, kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal,
                          kAudioHardwareBadObjectError);
  EXPECT_EQ(list_error(), "AudioObjectGetPropertyDataSize returned '!obj' (560947818)");
  sim::reset();
  sim::fail_property(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
                     kAudioObjectPropertyScopeGlobal, kAudioHardwareUnknownPropertyError);
  EXPECT_EQ(list_error(), "AudioObjectGetPropertyData (DefaultDevice) returned 'who?' (2003332927)");
  sim::reset();
  sim::short_property(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice,
                      kAudioObjectPropertyScopeGlobal);
  EXPECT_EQ(list_error(), "AudioObjectGetPropertyData (DefaultDevice) returned '!siz' (561211770)");
}

TEST_F(DeviceList, SlowListingBlocksOnlyUntilReleased) {
  add_default_pair();
  sim::hold_listing();
  auto backend = CoreAudioBackend::create();
  Result<std::vector<PlatformDevice>, std::string> result = make_unexpected(std::string("not yet"));
  std::thread lister([&] { result = backend->list_devices(); });
  sim::wait_listing_blocked();
  sim::release_listing();
  lister.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->size(), 2u);
}

}  // namespace
}  // namespace tovrek::audio
