#pragma once
// Output audio units behind the device handles: the open sequence (format check, the
// process-wide single voice-processing unit and its one-unit cache, configuration, start),
// stop and disposal, the liveness check and the reported delay.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tovrek-audio/core_audio_error.hpp"
#include "tovrek-audio/gain_meter.hpp"
#include "tovrek-audio/platform/audio_toolbox.hpp"
#include "tovrek-audio/unit_callbacks.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"

namespace tovrek::audio {

enum class UnitMode : uint8_t { Duplex = 0, OutputOnly = 1 };

struct UnitConfig {
  std::optional<std::string> speaker_key;     // absent: the system default output
  std::optional<std::string> microphone_key;  // absent: the default input; always absent output-only
  uint32_t rate = 0;
  uint32_t slice_frames = 0;
  uint64_t ring_factor = 16;
  UnitMode mode = UnitMode::Duplex;
  bool system_echo_cancellation = false;
};

// One side of one device, in frames (the rate in Hz); each value only when its read worked.
struct DeviceFormats {
  std::optional<uint32_t> latency;
  std::optional<uint32_t> stream_latency;
  std::optional<uint32_t> safety_offset;
  std::optional<uint32_t> buffer_frame_size;
  std::optional<uint32_t> nominal_rate;
};

enum class RunState : uint8_t { NotStarted = 0, Running = 1, DeviceDied = 2 };

// One configured unit. Released only after coreaudio_stop_dispose.
struct OutputUnit {
  OutputUnit() = default;
  OutputUnit(const OutputUnit&) = delete;
  OutputUnit& operator=(const OutputUnit&) = delete;
  ~OutputUnit();

  UnitConfig config;
  std::optional<uint32_t> output_device_id;
  std::optional<uint32_t> input_device_id;
  DeviceFormats output_formats;
  DeviceFormats input_formats;
  std::shared_ptr<UnitCallbackContext> callbacks;
  SharedGainMeter capture_meter;
  SharedGainMeter playback_meter;
  platform::AudioUnit unit = nullptr;
  uint32_t rate = 0;
  uint32_t slice_frames = 0;
  std::atomic<uint8_t>* flag_holder = nullptr;  // the voice-processing flag a duplex unit holds
  bool stopped = false;
  bool leaked = false;  // a callback was still inside at stop: nothing was freed
  bool cacheable = true;
  RunState run_state = RunState::NotStarted;
};

// Shared by the handles of one open; the last to let go closes the unit.
struct OpenUnit {
  OpenUnit() = default;
  OpenUnit(const OpenUnit&) = delete;
  OpenUnit& operator=(const OpenUnit&) = delete;
  ~OpenUnit();

  std::string output_key;  // empty when it cannot be determined
  std::string input_key;   // empty output-only or when it cannot be determined
  Duration delay;
  std::mutex lock;
  std::unique_ptr<OutputUnit> unit;  // under `lock`; null once closed
  uint64_t slice_frames = 0;
  uint32_t rate = 0;
  bool duplex = false;
  bool system_echo_cancellation = false;
  std::atomic<bool> dead{false};  // sticky
};

// 1 while a duplex unit is open anywhere in the process.
std::atomic<uint8_t>& voice_processing_open();

// Opens, configures and starts a unit; the refusal is its text.
Result<std::shared_ptr<OpenUnit>, std::string> audio_unit_start(UnitMode mode, std::optional<std::string> speaker_key,
                                                                std::optional<std::string> microphone_key,
                                                                uint64_t slice_frames, uint32_t rate,
                                                                bool system_echo_cancellation);

// Idempotent. Reports only a callback still running after the wait.
Result<void, CoreAudioError> coreaudio_stop_dispose(OutputUnit& unit);
// True when a device of the running unit died; the unit is then stopped.
bool coreaudio_device_alive_check(OutputUnit& unit);
DeviceFormats read_device_formats(uint32_t device, platform::AudioObjectPropertyScope side);
// Loudspeaker-to-microphone delay of the two sides.
Duration unit_delay(const DeviceFormats& output, const DeviceFormats& input);

}  // namespace tovrek::audio
