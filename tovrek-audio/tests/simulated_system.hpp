#pragma once
// A fixture over the simulated audio system: every test starts from an empty device table
// with no faults, and the helpers make the usual devices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tovrek-audio/platform/simulator.hpp"

namespace tovrek::audio::testing {

namespace sim = platform::sim;

inline sim::DeviceSpec microphone_spec(std::string uid, std::string name, std::vector<uint32_t> buffers = {1}) {
  sim::DeviceSpec d;
  d.uid = std::move(uid);
  d.name = std::move(name);
  d.input_buffers = std::move(buffers);
  return d;
}

inline sim::DeviceSpec speaker_spec(std::string uid, std::string name, std::vector<uint32_t> buffers = {2}) {
  sim::DeviceSpec d;
  d.uid = std::move(uid);
  d.name = std::move(name);
  d.output_buffers = std::move(buffers);
  return d;
}

class SimulatedSystem : public ::testing::Test {
 protected:
  void SetUp() override { sim::reset(); }
  void TearDown() override { sim::reset(); }

  // A built-in microphone and speaker, both the system defaults.
  void add_default_pair() {
    mic = sim::add_device(microphone_spec("BuiltInMicrophoneDevice", "MacBook Pro Microphone"));
    speaker = sim::add_device(speaker_spec("BuiltInSpeakerDevice", "MacBook Pro Speakers"));
    sim::set_default_input(mic);
    sim::set_default_output(speaker);
    sim::flush_notifications();
  }

  platform::AudioObjectID mic = 0;
  platform::AudioObjectID speaker = 0;
};

}  // namespace tovrek::audio::testing
