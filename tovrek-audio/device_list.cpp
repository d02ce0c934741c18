#include "tovrek-audio/device_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tovrek-audio/platform/core_foundation.hpp"
#include "tovrek-base/text.hpp"

namespace tovrek::audio {

using namespace platform;

namespace {

constexpr AudioObjectPropertyAddress address(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

uint32_t saturating_sum(const std::vector<uint32_t>& v, size_t count) {
  uint64_t sum = 0;
  for (size_t i = 0; i < count && i < v.size(); ++i) sum = std::min<uint64_t>(sum + v[i], UINT32_MAX);
  return static_cast<uint32_t>(sum);
}

// Whether an aggregate's composition says "private" (as a boolean, or a non-zero number).
bool is_private_aggregate(AudioObjectID device) {
  auto a = address(kAudioAggregateDevicePropertyComposition, kAudioObjectPropertyScopeGlobal);
  CFDictionaryRef dict = nullptr;
  UInt32 size = sizeof dict;
  if (AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &dict) != 0 || size != sizeof dict || !dict)
    return false;
  static constexpr char kKey[] = "private";
  CFStringRef key = CFStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(kKey), sizeof kKey - 1,
                                            kCFStringEncodingUTF8, false);
  bool result = false;
  if (key != nullptr) {
    auto value = static_cast<CFTypeRef>(CFDictionaryGetValue(dict, key));
    if (value != nullptr && CFGetTypeID(value) == CFBooleanGetTypeID()) {
      result = CFBooleanGetValue(value) != 0;
    } else if (value != nullptr && CFGetTypeID(value) == CFNumberGetTypeID()) {
      int32_t n = 0;
      result = CFNumberGetValue(value, kCFNumberSInt32Type, &n) && n != 0;
    }
    CFRelease(key);
  }
  CFRelease(dict);
  return result;
}

}  // namespace

Result<uint32_t, int32_t> read_u32_property(AudioObjectID object, AudioObjectPropertySelector selector,
                                            AudioObjectPropertyScope scope) {
  auto a = address(selector, scope);
  uint32_t value = 0;
  UInt32 size = sizeof value;
  if (OSStatus st = AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, &value)) return make_unexpected(st);
  if (size != sizeof value) return make_unexpected(kAudioHardwareBadPropertySizeError);
  return value;
}

Result<double, int32_t> read_f64_property(AudioObjectID object, AudioObjectPropertySelector selector,
                                          AudioObjectPropertyScope scope) {
  auto a = address(selector, scope);
  double value = 0;
  UInt32 size = sizeof value;
  if (OSStatus st = AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, &value)) return make_unexpected(st);
  if (size != sizeof value) return make_unexpected(kAudioHardwareBadPropertySizeError);
  return value;
}

Result<std::string, CoreAudioError> read_string_property(AudioObjectID object, AudioObjectPropertySelector selector) {
  static constexpr const char* kCall = "AudioObjectGetPropertyData (name)";
  auto a = address(selector, kAudioObjectPropertyScopeGlobal);
  CFStringRef string = nullptr;
  UInt32 size = sizeof string;
  if (OSStatus st = AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, &string))
    return make_unexpected(CoreAudioError::from_status(st, kCall));
  // A short write leaves no whole reference to release.
  if (size != sizeof string)
    return make_unexpected(CoreAudioError::from_status(kAudioHardwareBadPropertySizeError, kCall));
  if (string == nullptr) return std::string();
  CFIndex max = CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8);
  std::vector<char> buffer(static_cast<size_t>(std::max<CFIndex>(max, 0)) + 1, '\0');
  bool converted =
      CFStringGetCString(string, buffer.data(), static_cast<CFIndex>(buffer.size()), kCFStringEncodingUTF8) != 0;
  CFRelease(string);
  if (!converted) return std::string();
  auto end = std::find(buffer.begin(), buffer.end(), '\0');
  if (end == buffer.end()) return std::string();
  std::string text(buffer.begin(), end);
  if (!is_utf8(text)) return std::string();
  return text;
}

std::vector<uint32_t> read_stream_channels(AudioObjectID device, AudioObjectPropertyScope scope) {
  auto a = address(kAudioDevicePropertyStreamConfiguration, scope);
  UInt32 size = 0;
  if (AudioObjectGetPropertyDataSize(device, &a, 0, nullptr, &size) != 0) return {};
  size_t rounded = std::max<size_t>((size_t{size} + 7) / 8 * 8, 8);
  std::vector<uint64_t> storage(rounded / 8, 0);  // 8-byte aligned, zero-filled
  UInt32 io_size = static_cast<UInt32>(rounded);
  if (AudioObjectGetPropertyData(device, &a, 0, nullptr, &io_size, storage.data()) != 0) return {};
  const auto* bytes = reinterpret_cast<const unsigned char*>(storage.data());
  uint32_t buffers = 0;
  std::memcpy(&buffers, bytes, 4);
  std::vector<uint32_t> channels;
  for (uint64_t i = 0; i < buffers; ++i) {
    uint64_t offset = 8 + 16 * i;
    if (offset + 16 > rounded) break;
    uint32_t c = 0;
    std::memcpy(&c, bytes + offset, 4);
    channels.push_back(c);
  }
  return channels;
}

std::optional<DeviceInfo> read_device_info(AudioObjectID device) {
  auto transport = read_u32_property(device, kAudioDevicePropertyTransportType, kAudioObjectPropertyScopeGlobal);
  auto tapd = read_u32_property(device, kAudioDevicePropertyTapd, kAudioObjectPropertyScopeOutput);
  bool tapped = tapd && *tapd != 0;
  DeviceInfo info;
  info.id = device;
  info.name = read_string_property(device, kAudioObjectPropertyName).value_or(std::string());
  if (auto uid = read_string_property(device, kAudioDevicePropertyDeviceUID); uid && !uid->empty()) info.uid = *uid;
  if (transport && *transport == kAudioDeviceTransportTypeAggregate && is_private_aggregate(device))
    return std::nullopt;
  auto input = read_stream_channels(device, kAudioObjectPropertyScopeInput);
  auto output = read_stream_channels(device, kAudioObjectPropertyScopeOutput);
  // A tapped device's last input buffer is the tap, not a microphone.
  info.input_channels = saturating_sum(input, tapped && !input.empty() ? input.size() - 1 : input.size());
  info.output_channels = saturating_sum(output, output.size());
  return info;
}

Result<DeviceTable, CoreAudioError> read_device_table() {
  DeviceTable table;
  auto in = read_u32_property(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultInputDevice,
                              kAudioObjectPropertyScopeGlobal);
  if (!in) return make_unexpected(CoreAudioError::from_status(in.error(), "AudioObjectGetPropertyData (DefaultDevice)"));
  auto out = read_u32_property(kAudioObjectSystemObject, kAudioHardwarePropertyDefaultOutputDevice,
                               kAudioObjectPropertyScopeGlobal);
  if (!out)
    return make_unexpected(CoreAudioError::from_status(out.error(), "AudioObjectGetPropertyData (DefaultDevice)"));
  table.default_input = *in;
  table.default_output = *out;

  auto a = address(kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal);
  UInt32 size = 0;
  if (OSStatus st = AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size))
    return make_unexpected(CoreAudioError::from_status(st, "AudioObjectGetPropertyDataSize"));
  std::vector<AudioObjectID> ids((size_t{size} + 3) / 4, 0);
  UInt32 io_size = static_cast<UInt32>(ids.size() * 4);
  AudioObjectID none = 0;  // somewhere to point when the list is empty
  if (OSStatus st = AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &io_size,
                                               ids.empty() ? &none : ids.data()))
    return make_unexpected(CoreAudioError::from_status(st, "AudioObjectGetPropertyData (Devices)"));
  ids.resize(std::min<size_t>(ids.size(), io_size / 4));
  for (AudioObjectID id : ids)
    if (auto info = read_device_info(id)) table.devices.push_back(std::move(*info));
  return table;
}

std::string device_key(const DeviceInfo& info) {
  return info.uid ? *info.uid : fmt::format("coreaudio:{}", info.id);
}

Result<std::vector<PlatformDevice>, CoreAudioError> coreaudio_list_devices() {
  auto table = read_device_table();
  if (!table) return make_unexpected(table.error());
  std::vector<PlatformDevice> list;
  for (auto& d : table->devices) {
    list.push_back({device_key(d), d.name, d.input_channels, d.output_channels,
                    table->default_input != 0 && table->default_input == d.id,
                    table->default_output != 0 && table->default_output == d.id});
  }
  return list;
}

}  // namespace tovrek::audio
