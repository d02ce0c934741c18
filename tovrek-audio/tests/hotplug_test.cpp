// Hot-plug notifications from the system object, as the backend reports them.
#include <gtest/gtest.h>

#include "simulated_system.hpp"
#include "tovrek-audio/core_audio_backend.hpp"

namespace tovrek::audio {
namespace {

using namespace platform;
using testing::microphone_spec;
using testing::speaker_spec;

class Hotplug : public testing::SimulatedSystem {
 protected:
  std::vector<HotplugChange> drain(AudioBackend& backend) {
    sim::flush_notifications();
    std::vector<HotplugChange> seen;
    for (HotplugChange c; (c = backend.poll_change()) != HotplugChange::None;) seen.push_back(c);
    return seen;
  }
};

constexpr AudioObjectPropertyAddress at(AudioObjectPropertySelector s) {
  return {s, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

TEST_F(Hotplug, ChangesBetweenPollsCollapseAndComeOutInFixedOrder) {
  auto backend = CoreAudioBackend::create();
  EXPECT_EQ(backend->poll_change(), HotplugChange::None);
  sim::add_device(speaker_spec("a", "A"));
  AudioObjectID b = sim::add_device(speaker_spec("b", "B"));
  sim::set_default_output(b);
  EXPECT_EQ(drain(*backend),
            (std::vector<HotplugChange>{HotplugChange::DeviceListChanged, HotplugChange::DefaultOutputChanged}));
  EXPECT_EQ(backend->poll_change(), HotplugChange::None);
}

TEST_F(Hotplug, DeviceListComesBeforeDefaultInputBeforeDefaultOutput) {
  auto backend = CoreAudioBackend::create();
  AudioObjectID a = sim::add_device(speaker_spec("a", "A"));
  sim::flush_notifications();
  ASSERT_EQ(backend->poll_change(), HotplugChange::DeviceListChanged);
  sim::set_default_output(a);
  sim::set_default_input(a);
  sim::add_device(microphone_spec("m", "M"));
  EXPECT_EQ(drain(*backend), (std::vector<HotplugChange>{HotplugChange::DeviceListChanged,
                                                          HotplugChange::DefaultInputChanged,
                                                          HotplugChange::DefaultOutputChanged}));
}

TEST_F(Hotplug, UnpluggingTheDefaultDeviceReportsTheListAndTheDefault) {
  add_default_pair();
  auto backend = CoreAudioBackend::create();
  sim::remove_device(mic);
  EXPECT_EQ(drain(*backend),
            (std::vector<HotplugChange>{HotplugChange::DeviceListChanged, HotplugChange::DefaultInputChanged}));
  auto l = backend->list_devices();
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].key, "BuiltInSpeakerDevice");
}

TEST_F(Hotplug, OneNotificationWithSeveralAddressesSetsEachAndIgnoresOthers) {
  auto backend = CoreAudioBackend::create();
  sim::notify(kAudioObjectSystemObject, {at(kAudioHardwarePropertyDefaultOutputDevice),
                                         at(four_cc("abcd")), at(kAudioHardwarePropertyDevices)});
  EXPECT_EQ(drain(*backend),
            (std::vector<HotplugChange>{HotplugChange::DeviceListChanged, HotplugChange::DefaultOutputChanged}));
}

TEST_F(Hotplug, EachBackendSeesChangesAndLetsGoOfItsListeners) {
  uint64_t before = sim::stats().listeners;
  {
    auto first = CoreAudioBackend::create();
    auto second = CoreAudioBackend::create();
    EXPECT_EQ(sim::stats().listeners, before + 6);
    sim::add_device(speaker_spec("a", "A"));
    EXPECT_EQ(drain(*first), std::vector<HotplugChange>{HotplugChange::DeviceListChanged});
    EXPECT_EQ(drain(*second), std::vector<HotplugChange>{HotplugChange::DeviceListChanged});
  }
  EXPECT_EQ(sim::stats().listeners, before);
}

TEST_F(Hotplug, FailedRegistrationLeavesAWorkingBackendWithoutReports) {
  uint64_t before = sim::stats().listeners;
  sim::fail_listener_registration(kAudioHardwarePropertyDefaultInputDevice, -50);
  auto backend = CoreAudioBackend::create();
  EXPECT_EQ(sim::stats().listeners, before) << "the listener already added was removed";
  AudioObjectID a = sim::add_device(speaker_spec("a", "A"));
  sim::set_default_output(a);
  EXPECT_TRUE(drain(*backend).empty());
  auto l = backend->list_devices();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->size(), 1u);
}

}  // namespace
}  // namespace tovrek::audio
