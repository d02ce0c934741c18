#pragma once
// The backend over the platform's audio frameworks: device listing, hot-plug listeners on
// the system object with their change poll, and the opens of units and device handles.
#include <atomic>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "tovrek-audio/audio_backend.hpp"
#include "tovrek-audio/callback_gate.hpp"
#include "tovrek-audio/core_audio_error.hpp"
#include "tovrek-audio/platform/core_audio.hpp"

namespace tovrek::audio {

class CoreAudioBackend final : public AudioBackend {
 public:
  // Registers the hot-plug listeners. Never fails: without listeners the backend works and
  // poll_change answers None.
  static std::unique_ptr<CoreAudioBackend> create();
  ~CoreAudioBackend() override;
  CoreAudioBackend(const CoreAudioBackend&) = delete;
  CoreAudioBackend& operator=(const CoreAudioBackend&) = delete;

  Result<std::vector<PlatformDevice>, std::string> list_devices() override;
  HotplugChange poll_change() override;
  CaptureResult open_microphone(std::optional<std::string> key, uint64_t slice_frames, uint32_t rate) override;
  PlaybackResult open_speaker(std::optional<std::string> key, uint64_t slice_frames, uint32_t rate) override;
  PlaybackResult open_ringer(std::optional<std::string> key, uint64_t slice_frames, uint32_t rate) override;
  DuplexResult open_duplex(std::optional<std::string> microphone_key, std::optional<std::string> speaker_key,
                           uint64_t slice_frames, uint32_t rate) override;
  bool pairs_microphone_and_speaker() const override { return true; }
  bool takes_explicit_device(AudioRole) const override { return true; }
  void set_system_echo_cancellation(bool on) override { system_echo_cancellation_ = on; }
  std::shared_ptr<const TimeConstraintHook> time_constraint_hook() const override;
  bool finds_nothing_to_open(const std::optional<std::string>& microphone_key,
                             const std::optional<std::string>& speaker_key) override;

  // Change bits the listener sets.
  static constexpr uint32_t kDeviceListBit = 1;
  static constexpr uint32_t kDefaultInputBit = 2;
  static constexpr uint32_t kDefaultOutputBit = 4;

  // The gate comes first: its address is the listener's client data.
  struct ListenerState {
    CallbackGate gate;
    std::atomic<uint32_t> flags{0};
  };
  static_assert(std::is_standard_layout_v<ListenerState>);

 private:
  CoreAudioBackend() = default;
  PlaybackResult open_output(std::optional<std::string> key, uint64_t slice_frames, uint32_t rate);

  struct HotplugListeners {
    std::vector<platform::AudioObjectPropertyAddress> registered;
    std::shared_ptr<ListenerState> state;
    bool leaked = false;
  };
  std::optional<HotplugListeners> listeners_;
  std::optional<CoreAudioError> listener_error_;
  bool system_echo_cancellation_ = true;
};

}  // namespace tovrek::audio
