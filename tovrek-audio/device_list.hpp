#pragma once
// Reading the platform's device table: the defaults, the device ids, and per device its
// name, UID, channel counts and whether it is a private aggregate (left out).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tovrek-audio/audio_backend.hpp"
#include "tovrek-audio/core_audio_error.hpp"
#include "tovrek-audio/platform/core_audio.hpp"
#include "tovrek-base/result.hpp"

namespace tovrek::audio {

struct DeviceInfo {
  std::string name;
  std::optional<std::string> uid;
  uint32_t id = 0;
  uint32_t input_channels = 0;
  uint32_t output_channels = 0;
};

struct DeviceTable {
  std::vector<DeviceInfo> devices;  // private aggregates left out
  uint32_t default_input = 0;       // 0: none
  uint32_t default_output = 0;
};

// A fixed-size read of 4 bytes; a different size written back is '!siz'.
Result<uint32_t, int32_t> read_u32_property(platform::AudioObjectID object, platform::AudioObjectPropertySelector selector,
                                            platform::AudioObjectPropertyScope scope);
Result<double, int32_t> read_f64_property(platform::AudioObjectID object, platform::AudioObjectPropertySelector selector,
                                          platform::AudioObjectPropertyScope scope);
// A string property as UTF-8 (null reference: empty).
Result<std::string, CoreAudioError> read_string_property(platform::AudioObjectID object,
                                                         platform::AudioObjectPropertySelector selector);
// Channels of each buffer of one scope's stream configuration; empty when unreadable.
std::vector<uint32_t> read_stream_channels(platform::AudioObjectID device, platform::AudioObjectPropertyScope scope);
// None for a private aggregate.
std::optional<DeviceInfo> read_device_info(platform::AudioObjectID device);

Result<DeviceTable, CoreAudioError> read_device_table();
// The key a device is listed and opened under.
std::string device_key(const DeviceInfo& info);
Result<std::vector<PlatformDevice>, CoreAudioError> coreaudio_list_devices();

}  // namespace tovrek::audio
