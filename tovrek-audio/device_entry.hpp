#pragma once
// One row of the engine's device list: a device key the platform reported at some point,
// with the id the engine gave it. Rows are never removed; a device that went away keeps
// its row, its place and its id and reads as not present.
#include <cstdint>
#include <string>

namespace tovrek::audio {

struct AudioDeviceEntry {
  std::string key;   // the platform's persistent identifier; rows are matched by it alone
  std::string name;  // as last reported
  uint32_t id = 0;   // never 0, never changed
  uint32_t input_channels = 0;
  uint32_t output_channels = 0;
  bool default_input = false;
  bool default_output = false;
  bool present = false;
  bool operator==(const AudioDeviceEntry&) const = default;
};

}  // namespace tovrek::audio
