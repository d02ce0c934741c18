// The audio family on a device-mode stack whose simulated system holds
// devices: the device list and selections, the events they raise, the
// engine-wide meters and the ring tone as sox measures what was played.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "testing/process.hpp"
#include "testing/scratch.hpp"
#include "tovrek-ffi/tests/support/audio_stack_fixture.hpp"

namespace tovrek::ffi::testing {
namespace {

using tovrek::audio::testing::microphone_spec;
using tovrek::audio::testing::speaker_spec;

// Checks the audio exports of a device-mode stack against simulated hardware, without any call.
// The tests add devices, make the stack and then compare what the exports report with what the
// simulation was given or played. Sine tones from the helper here serve as microphone input and as
// the ring, and the ring's pitch is read back by sox from the speaker's samples. Devices have to
// be added before the stack is made, because the ids 1, 2 and 3 expected below follow the order in
// which they were added.
std::vector<int16_t> audio_device_sine(size_t n, double hz, double rate, int16_t amplitude) {
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    // Rounds to the nearest sample value, where a plain cast would cut every sample towards zero.
    out[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * double(i) / rate)));
  }
  return out;
}

class AudioDevices : public AudioStackTest {};

TEST_F(AudioDevices, ListedDevicesKeepTheirRowsAndAbsentOnesCannotBeSelected) {
  add_default_pair();
  sim::DeviceSpec headset = microphone_spec("USBHeadsetDevice", "USB Headset");
  // The headset starts as a microphone and gains one output buffer of two channels, so a single
  // device serves both directions. It becomes row 2 with id 3, behind the default pair.
  headset.output_buffers = {2};
  auto headset_id = sim::add_device(headset);
  sim::flush_notifications();
  make_stack();

  size_t count = 0;
  ASSERT_EQ(tovrek_audio_device_count(stack, &count), TOVREK_STATUS_OK) << last_error_text();
  ASSERT_EQ(count, 3u);
  TovrekAudioDevice device{};
  device.size = sizeof device;
  size_t needed = 0;
  // Asking with no room for the name gives the size needed: 11 characters and the terminator, 12
  // in all.
  EXPECT_EQ(tovrek_audio_device_at(stack, 2, &device, nullptr, 0, &needed), TOVREK_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(needed, std::string("USB Headset").size() + 1);
  EXPECT_EQ(device.id, 0u) << "a refusal for room writes no struct";
  // Filled with x so that the terminator found at the end must have been written by the export.
  std::string name(needed, 'x');
  ASSERT_EQ(tovrek_audio_device_at(stack, 2, &device, name.data(), name.size(), nullptr), TOVREK_STATUS_OK)
      << last_error_text();
  EXPECT_EQ(name, std::string("USB Headset") + '\0');
  // Pins the size of the struct, which callers compiled against the header depend on.
  EXPECT_EQ(device.size, 32u);
  EXPECT_EQ(device.id, 3u);
  EXPECT_EQ(device.input_channels, 1u);
  EXPECT_EQ(device.output_channels, 2u);
  EXPECT_EQ(device.present, 1u);
  TovrekAudioDevice first{};
  first.size = sizeof first;
  char first_name[64];
  ASSERT_EQ(tovrek_audio_device_at(stack, 0, &first, first_name, sizeof first_name, nullptr), TOVREK_STATUS_OK);
  EXPECT_EQ(first.id, 1u);
  EXPECT_EQ(first.default_input, 1u);
  EXPECT_EQ(first.output_channels, 0u);

  sim::remove_device(headset_id);
  sim::flush_notifications();
  ASSERT_EQ(tovrek_audio_refresh(stack, &count), TOVREK_STATUS_OK) << last_error_text();
  // The unplugged headset keeps its row and its id and only loses its present flag, so an id a
  // host has stored never comes to mean another device.
  EXPECT_EQ(count, 3u);
  ASSERT_EQ(tovrek_audio_device_at(stack, 2, &device, name.data(), name.size(), nullptr), TOVREK_STATUS_OK);
  EXPECT_EQ(device.id, 3u);
  EXPECT_EQ(device.present, 0u);

  struct Refusal {
    uint32_t role;
    uint32_t device;
    ::TovrekStatus status;
    std::string text;
  };
  // Each row fails for its own reason: an absent device, an unknown id, a device without channels
  // in the role's direction (1 only records, 2 only plays), and a role that does not exist.
  const std::vector<Refusal> refusals{
      {TOVREK_AUDIO_ROLE_SPEAKER, 3, TOVREK_STATUS_DEVICE_UNUSABLE, "device 3 is not plugged in"},
      {TOVREK_AUDIO_ROLE_RINGER, 44, TOVREK_STATUS_NO_SUCH_DEVICE, "no device has the id 44: tovrek_audio_device_at lists them"},
      {TOVREK_AUDIO_ROLE_MICROPHONE, 2, TOVREK_STATUS_DEVICE_UNUSABLE, "device 2 has no channels in the microphone's direction"},
      {TOVREK_AUDIO_ROLE_SPEAKER, 1, TOVREK_STATUS_DEVICE_UNUSABLE, "device 1 has no channels in the speaker's direction"},
      {0, 1, TOVREK_STATUS_INVALID_ARGUMENT, "role is 0, which names no role"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(tovrek_audio_select(stack, r.role, r.device), r.status) << r.text;
    EXPECT_EQ(last_error_text(), r.text);
  }

  // The pump does not run: a changed selection is an event of its own, an unchanged one nothing.
  poll();
  // Drops the events raised so far, so that only the three selections below are counted.
  events.clear();
  EXPECT_EQ(tovrek_audio_select(stack, TOVREK_AUDIO_ROLE_MICROPHONE, 1), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(tovrek_audio_select(stack, TOVREK_AUDIO_ROLE_MICROPHONE, 1), TOVREK_STATUS_OK);
  // The speaker's selection is 0 already, so like the repeated microphone choice this succeeds
  // without an event. One change is expected from three calls.
  EXPECT_EQ(tovrek_audio_select(stack, TOVREK_AUDIO_ROLE_SPEAKER, 0), TOVREK_STATUS_OK);
  poll();
  std::vector<TovrekAudioEvent> changes;
  for (const TovrekAudioEvent& e : audio_events()) {
    if (e.change == 3) changes.push_back(e);
  }
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].origin, TOVREK_AUDIO_ORIGIN_LIBRARY);
  EXPECT_EQ(changes[0].role, TOVREK_AUDIO_ROLE_MICROPHONE);
  EXPECT_EQ(changes[0].direction, 0u);
  EXPECT_EQ(changes[0].device, 1u);
  // running starts at 9 so that the 0 read below is known to have been written.
  uint32_t selected = 0, running = 9;
  EXPECT_EQ(tovrek_audio_selection(stack, TOVREK_AUDIO_ROLE_MICROPHONE, &selected, &running), TOVREK_STATUS_OK);
  EXPECT_EQ(selected, 1u);
  EXPECT_EQ(running, 0u) << "nothing is open";
}

TEST_F(AudioDevices, OpenDevicesReportTheirRatesAndAMutedMicrophoneFallsSilent) {
  add_default_pair();
  sim::set_io_mode(sim::IoMode::Threaded);
  // Manual activation keeps the devices closed until the test asks, which makes the level of a
  // closed device observable first.
  make_stack([](TovrekStackConfig& c) { c.audio_activation = TOVREK_AUDIO_ACTIVATION_MANUAL; });
  EXPECT_EQ(read_u32(tovrek_audio_level, 1), 0u) << "a closed device has no level";
  ASSERT_EQ(tovrek_audio_activate(stack), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(tovrek_audio_activate(stack), TOVREK_STATUS_OK) << "a running pump is left as it is";

  TovrekAudioInfo info{};
  info.size = sizeof info;
  ASSERT_EQ(tovrek_audio_info(stack, &info), TOVREK_STATUS_OK) << last_error_text();
  EXPECT_EQ(info.active, 1u);
  EXPECT_EQ(info.microphone_rate_hz, 48000u);
  EXPECT_EQ(info.speaker_rate_hz, 48000u);
  EXPECT_EQ(info.microphone, 1u);
  EXPECT_EQ(info.speaker, 2u);
  EXPECT_EQ(info.ringer, 0u) << "the ring goes through the speaker";

  // Twice the unity gain of 256. The tone fed next peaks at 6000 and would read no higher than
  // that without gain; doubled it peaks at 12000, so a level above 6000 proves that the gain was
  // applied before the measurement.
  ASSERT_EQ(tovrek_audio_set_gain(stack, 1, 512), TOVREK_STATUS_OK);
  sim::feed(mic, audio_device_sine(48000 * 20, 440, 48000, 6000));
  ASSERT_TRUE(poll_until([&] { return read_u32(tovrek_audio_level, 1) > 6000; }))
      << "the microphone's level is taken after its gain";
  ASSERT_EQ(tovrek_audio_set_muted(stack, 1, 1), TOVREK_STATUS_OK);
  ASSERT_TRUE(poll_until([&] { return read_u32(tovrek_audio_level, 1) == 0; }));
  EXPECT_EQ(read_u32(tovrek_audio_gain, 1), 512u) << "a mute keeps the gain";
  EXPECT_EQ(read_u32(tovrek_audio_muted, 1), 1u);
  EXPECT_EQ(read_u32(tovrek_audio_muted, 2), 0u);

  ASSERT_EQ(tovrek_audio_deactivate(stack), TOVREK_STATUS_OK);
  ASSERT_EQ(tovrek_audio_info(stack, &info), TOVREK_STATUS_OK);
  EXPECT_EQ(info.active, 0u);
  EXPECT_EQ(info.microphone_rate_hz, 0u);
  EXPECT_EQ(read_u32(tovrek_audio_gain, 1), 512u) << "engine-wide gains outlive the devices";
}

// sox's reading of 16-bit mono samples at `rate`: the "Rough frequency" of `sox stat`.
std::optional<double> sox_rough_frequency(const std::vector<int16_t>& samples, uint32_t rate) {
  tovrek::testing::ScratchDir dir("tovrek-audio-ring");
  Bytes bytes(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    // Low byte first, the order sox reads raw samples in on a little-endian machine: -2 is 0xfffe
    // and becomes fe ff.
    bytes[2 * i] = static_cast<uint8_t>(samples[i] & 0xff);
    bytes[2 * i + 1] = static_cast<uint8_t>((samples[i] >> 8) & 0xff);
  }
  dir.write("played.raw", bytes);
  auto run = tovrek::testing::run({"sox", "-t", "raw", "-r", std::to_string(rate), "-e", "signed", "-b", "16", "-c",
                                   "1", dir.path("played.raw"), "-n", "stat"});
  // sox prints its statistics on the error stream, so both streams are searched.
  std::string text = run.out + run.err;
  auto at = text.find("Rough   frequency:");
  if (!run.ok() || at == std::string::npos) {
    ADD_FAILURE() << "sox stat: " << text;
    return std::nullopt;
  }
  // std::stod skips the padding before the number and stops at the end of it.
  return std::stod(text.substr(at + std::string("Rough   frequency:").size()));
}

TEST_F(AudioDevices, ARingToneAtEightThousandHertzPlaysOnTheSpeakerAtItsRate) {
  if (!tovrek::testing::find_program("sox")) GTEST_SKIP() << "sox is not installed";
  add_default_pair();
  sim::set_io_mode(sim::IoMode::Threaded);
  make_stack();
  EXPECT_EQ(tovrek_audio_stop_ringing(stack), TOVREK_STATUS_OK) << "nothing rings";

  // One second of tone, ten samples to a cycle.
  const std::vector<int16_t> tone = audio_device_sine(8000, 800, 8000, 10000);
  ASSERT_EQ(tovrek_audio_ring(stack, tone.data(), tone.size(), 8000, 1), TOVREK_STATUS_OK) << last_error_text();
  // What the speaker played from the first sound on: at least half a second of it.
  std::vector<int16_t> played;
  ASSERT_TRUE(poll_until([&] {
    for (int16_t s : sim::take_played(speaker)) {
      // Skips the silence before the ring but keeps every later zero. Dropping zeros inside the
      // tone would shorten its cycles and raise the measured pitch.
      if (!played.empty() || s != 0) played.push_back(s);
    }
    // 24000 samples at 48000 Hz are the half second.
    return played.size() >= 24000;
  }));
  ASSERT_EQ(tovrek_audio_stop_ringing(stack), TOVREK_STATUS_OK);
  auto hz = sox_rough_frequency(played, 48000);
  ASSERT_TRUE(hz);
  // Samples passed on without resampling would play six times too fast, at 4800 Hz, far outside
  // the 760 to 840 allowed here.
  EXPECT_NEAR(*hz, 800.0, 40.0) << "resampled to the device's rate, the tone keeps its pitch";
  TovrekAudioInfo info{};
  info.size = sizeof info;
  ASSERT_EQ(tovrek_audio_info(stack, &info), TOVREK_STATUS_OK);
  EXPECT_EQ(info.active, 0u) << "with nothing attached and nothing ringing the devices close";
}

}  // namespace
}  // namespace tovrek::ffi::testing
