// The engine's device list: ids that stay with a device's key, listings made on probe
// threads, a stuck listing that costs one probe wait and then nothing, and failed listings.
#include <chrono>

#include "engine_fixture.hpp"

namespace tovrek::audio {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

class EngineDeviceList : public EngineOnSimulator {};

TEST_F(EngineDeviceList, IdsFollowTheOrderKeysWereFirstListedAndAReplugKeepsItsId) {
  add_default_pair();
  platform::AudioObjectID headset = sim::add_device(headset_spec("usb-headset", "USB Headset"));
  make();
  auto list = engine->devices();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0], (AudioDeviceEntry{"BuiltInMicrophoneDevice", "MacBook Pro Microphone", 1, 1, 0, true, false,
                                          true}));
  EXPECT_EQ((*list)[1], (AudioDeviceEntry{"BuiltInSpeakerDevice", "MacBook Pro Speakers", 2, 0, 2, false, true, true}));
  EXPECT_EQ((*list)[2], (AudioDeviceEntry{"usb-headset", "USB Headset", 3, 1, 2, false, false, true}));
  EXPECT_TRUE(engine->probed());

  // Unplugged: the row stays, absent, with its last name and channels.
  sim::remove_device(headset);
  sim::set_default_output(0);
  list = engine->refresh();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[2], (AudioDeviceEntry{"usb-headset", "USB Headset", 3, 1, 2, false, false, false}));
  EXPECT_FALSE((*list)[1].default_output);

  // Plugged in again under a new platform id: same row, same id; a new key gets the next id.
  sim::set_default_output(sim::add_device(headset_spec("usb-headset", "USB Headset (2)")));
  sim::add_device(speaker_spec("hdmi", "HDMI"));
  list = engine->refresh();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[2], (AudioDeviceEntry{"usb-headset", "USB Headset (2)", 3, 1, 2, false, true, true}));
  EXPECT_EQ((*list)[3].id, 4u);
  EXPECT_EQ(engine->next_device_id(), 5u);
}

TEST_F(EngineDeviceList, MergingMatchesByKeyOnly) {
  make();
  engine->merge_devices({{"a", "Speakers", 0, 2, false, true}, {"b", "Speakers", 0, 2, false, false},
                         {"a", "Speakers (renamed)", 1, 2, true, true}});
  const auto& rows = engine->device_list();
  ASSERT_EQ(rows.size(), 2u);  // one key listed twice is one row, with the later fields
  EXPECT_EQ(rows[0], (AudioDeviceEntry{"a", "Speakers (renamed)", 1, 1, 2, true, true, true}));
  EXPECT_EQ(rows[1].id, 2u);  // same name, another key: another row
  engine->merge_devices({});
  EXPECT_FALSE(engine->device_list()[0].present);
  EXPECT_FALSE(engine->device_list()[1].present);
}

TEST_F(EngineDeviceList, AHungListingCostsOneProbeWaitAndTheNextCallReturnsAtOnce) {
  add_default_pair();
  const Duration wait = Duration::from_millis(300);
  make(true, wait);
  sim::hold_listing();

  auto start = Clock::now();
  auto first = engine->devices();
  auto first_took = Clock::now() - start;
  EXPECT_EQ(first, make_unexpected(AudioError::timed_out()));
  EXPECT_GE(first_took, std::chrono::milliseconds(wait.as_millis()));

  sim::wait_listing_blocked();
  EXPECT_EQ(sim::blocked_listers(), 1);

  // The stuck probe thread still holds the backend: the next probe does not even try
  // (a try would leave a second thread stuck in the listing once its wait ran out).
  auto second = engine->devices();
  EXPECT_EQ(second, make_unexpected(AudioError::timed_out()));
  EXPECT_EQ(sim::blocked_listers(), 1);
  EXPECT_TRUE(engine->device_list().empty());
  EXPECT_FALSE(engine->probed());

  // The late listing is dropped; once the driver is back, listing works again.
  sim::release_listing();
  ASSERT_TRUE(poll_until([&] { return engine->devices().has_value(); }));
  EXPECT_EQ(engine->device_list().size(), 2u);
}

TEST_F(EngineDeviceList, AFailedListingIsReturnedAndTheNextCallListsAgain) {
  add_default_pair();
  make();
  sim::fail_property(platform::kAudioObjectSystemObject, platform::kAudioHardwarePropertyDevices,
                     platform::kAudioObjectPropertyScopeGlobal, -50);
  auto failed = engine->devices();
  ASSERT_FALSE(failed);
  EXPECT_EQ(to_string(failed.error()),
            "the platform refused the device: AudioObjectGetPropertyData (Devices) returned -50");
  EXPECT_FALSE(engine->probed());

  sim::reset();
  sim::use_virtual_clock(true);
  add_default_pair();
  ASSERT_TRUE(engine->devices());
  EXPECT_EQ(engine->device_list().size(), 2u);

  // Listed once, devices() keeps its rows; refresh() lists again.
  sim::add_device(speaker_spec("hdmi", "HDMI"));
  EXPECT_EQ(engine->devices()->size(), 2u);
  EXPECT_EQ(engine->refresh()->size(), 3u);
}

TEST_F(EngineDeviceList, AProbeWaitBeyondTheClockWaitsWithoutADeadline) {
  add_default_pair();
  make(true, Duration::max());
  auto list = engine->devices();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
}

}  // namespace
}  // namespace tovrek::audio
