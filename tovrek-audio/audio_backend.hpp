#pragma once
// The engine's only way to the platform: eleven operations over the devices, their hot-plug
// changes and opened device handles. The engine calls them with the backend's mutex held.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tovrek-audio/audio_error.hpp"
#include "tovrek-audio/audio_role.hpp"
#include "tovrek-audio/gain_meter.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"

namespace tovrek::audio {

// One device as the platform lists it, in platform order.
struct PlatformDevice {
  std::string key;  // the device's UID, or "coreaudio:{id}" when it has none
  std::string name;  // empty when it cannot be read
  uint32_t input_channels = 0;
  uint32_t output_channels = 0;
  bool default_input = false;
  bool default_output = false;
  bool operator==(const PlatformDevice&) const = default;
};

enum class HotplugChange : uint8_t {
  DefaultInputChanged = 0,
  DefaultOutputChanged = 1,
  DeviceListChanged = 2,
  None = 255,  // nothing pending
};

// What an open asked for: frames per slice and the rate.
struct DeviceFormat {
  uint64_t slice_frames = 0;
  uint32_t rate = 0;
  bool operator==(const DeviceFormat&) const = default;
};

// The operations both handle kinds share, in their slot order.
class DeviceHandle {
 public:
  virtual ~DeviceHandle() = default;
  virtual DeviceFormat format() const = 0;
  virtual std::string device_key() const = 0;
  // True when the device died (sticky).
  virtual bool check_alive() = 0;
  virtual SharedGainMeter meter() = 0;
  virtual Duration delay() const = 0;
};

// The microphone side of an open unit.
class CaptureDevice : public DeviceHandle {
 public:
  // Exactly destination.size() captured samples, or false and nothing read.
  virtual bool read(std::span<int16_t> destination) = 0;
  virtual bool system_echo_cancellation() const = 0;
};

// A speaker or ringer side of an open unit.
class PlaybackDevice : public DeviceHandle {
 public:
  // All of `source` into the playback ring, or false and nothing written.
  virtual bool write(std::span<const int16_t> source) = 0;
  virtual uint64_t queued() = 0;         // samples waiting to be played
  virtual uint64_t largest_slice() = 0;  // the largest render slice seen, in frames
};

using CaptureResult = Result<std::unique_ptr<CaptureDevice>, AudioError>;
using PlaybackResult = Result<std::unique_ptr<PlaybackDevice>, AudioError>;
struct DuplexResult {
  CaptureResult capture;
  PlaybackResult playback;
};

// Promotes the calling thread to the real-time policy of the pump; false when refused.
using TimeConstraintHook = std::function<bool()>;

class AudioBackend {
 public:
  virtual ~AudioBackend() = default;

  // 0: every device, or the text of why the list could not be read.
  virtual Result<std::vector<PlatformDevice>, std::string> list_devices() = 0;
  // 1: at most one pending change per call; None once nothing is pending.
  virtual HotplugChange poll_change() = 0;
  // 2-5: an absent key is the system default for that direction.
  virtual CaptureResult open_microphone(std::optional<std::string> key, uint64_t slice_frames, uint32_t rate) = 0;
  virtual PlaybackResult open_speaker(std::optional<std::string> key, uint64_t slice_frames, uint32_t rate) = 0;
  virtual PlaybackResult open_ringer(std::optional<std::string> key, uint64_t slice_frames, uint32_t rate) = 0;
  virtual DuplexResult open_duplex(std::optional<std::string> microphone_key, std::optional<std::string> speaker_key,
                                   uint64_t slice_frames, uint32_t rate) = 0;
  // 6-9.
  virtual bool pairs_microphone_and_speaker() const = 0;
  virtual bool takes_explicit_device(AudioRole role) const = 0;
  virtual void set_system_echo_cancellation(bool on) = 0;
  virtual std::shared_ptr<const TimeConstraintHook> time_constraint_hook() const = 0;
  // 10: true when an open of the microphone or of the speaker under these keys would find
  // no device (none listed under the key, no system default in that direction), looked up
  // without opening anything; false when there is one or the backend cannot tell.
  virtual bool finds_nothing_to_open(const std::optional<std::string>& microphone_key,
                                     const std::optional<std::string>& speaker_key) {
    (void)microphone_key;
    (void)speaker_key;
    return false;
  }
};

}  // namespace tovrek::audio
