#include "tovrek-audio/core_audio_backend.hpp"

#include <bit>

#include "tovrek-audio/audio_unit.hpp"
#include "tovrek-audio/device_handles.hpp"
#include "tovrek-audio/device_list.hpp"
#include "tovrek-audio/time_constraint.hpp"

namespace tovrek::audio {

using namespace platform;

namespace {

// Runs on the platform's notification thread: only marks what changed.
OSStatus hotplug_listener(AudioObjectID, UInt32 count, const AudioObjectPropertyAddress* addresses,
                          void* client_data) {
  if (client_data == nullptr) return 0;
  auto* state = reinterpret_cast<CoreAudioBackend::ListenerState*>(static_cast<CallbackGate*>(client_data));
  if (!state->gate.enter()) return 0;
  for (UInt32 i = 0; addresses != nullptr && i < count; ++i) {
    switch (addresses[i].mSelector) {
      case kAudioHardwarePropertyDevices:
        state->flags.fetch_or(CoreAudioBackend::kDeviceListBit);
        break;
      case kAudioHardwarePropertyDefaultInputDevice:
        state->flags.fetch_or(CoreAudioBackend::kDefaultInputBit);
        break;
      case kAudioHardwarePropertyDefaultOutputDevice:
        state->flags.fetch_or(CoreAudioBackend::kDefaultOutputBit);
        break;
      default:
        break;
    }
  }
  state->gate.leave();
  return 0;
}

void remove_listeners(const std::vector<AudioObjectPropertyAddress>& registered, CallbackGate* gate) {
  for (auto& a : registered) (void)AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &a, hotplug_listener, gate);
}

// Nothing to open on one side: no listed device has `key` (or none is named) and the system
// has no default device there. An unreadable table is left to the open to report.
bool nothing_to_open(const std::optional<std::string>& key, bool input) {
  auto table = read_device_table();
  if (!table) return false;
  if (key) {
    for (const auto& d : table->devices)
      if (d.uid && *d.uid == *key) return false;
  }
  return (input ? table->default_input : table->default_output) == 0;
}

}  // namespace

std::unique_ptr<CoreAudioBackend> CoreAudioBackend::create() {
  std::unique_ptr<CoreAudioBackend> backend(new CoreAudioBackend);
  HotplugListeners listeners;
  listeners.state = std::make_shared<ListenerState>();
  for (AudioObjectPropertySelector selector : {kAudioHardwarePropertyDevices, kAudioHardwarePropertyDefaultInputDevice,
                                               kAudioHardwarePropertyDefaultOutputDevice}) {
    AudioObjectPropertyAddress a{selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    OSStatus st = AudioObjectAddPropertyListener(kAudioObjectSystemObject, &a, hotplug_listener, &listeners.state->gate);
    if (st != 0) {
      listeners.state->gate.close();
      remove_listeners(listeners.registered, &listeners.state->gate);
      if (!listeners.state->gate.wait(kCallbackWait)) keep_forever(listeners.state);
      backend->listener_error_ = CoreAudioError::from_status(st, "AudioObjectAddPropertyListener");
      return backend;
    }
    listeners.registered.push_back(a);
  }
  backend->listeners_ = std::move(listeners);
  return backend;
}

CoreAudioBackend::~CoreAudioBackend() {
  if (!listeners_) return;
  CallbackGate* gate = &listeners_->state->gate;
  gate->close();
  remove_listeners(listeners_->registered, gate);
  if (!gate->wait(kCallbackWait)) {
    listeners_->leaked = true;
    keep_forever(listeners_->state);
  }
}

HotplugChange CoreAudioBackend::poll_change() {
  if (!listeners_) return HotplugChange::None;
  auto& flags = listeners_->state->flags;
  uint32_t value = flags.load();
  for (;;) {
    if (value == 0) return HotplugChange::None;
    uint32_t bit = value & (~value + 1);  // lowest set bit
    if (flags.compare_exchange_weak(value, value & ~bit)) {
      if (bit == kDeviceListBit) return HotplugChange::DeviceListChanged;
      if (bit == kDefaultInputBit) return HotplugChange::DefaultInputChanged;
      if (bit == kDefaultOutputBit) return HotplugChange::DefaultOutputChanged;
      value = flags.load();  // a bit nobody sets: dropped
    }
  }
}

Result<std::vector<PlatformDevice>, std::string> CoreAudioBackend::list_devices() {
  auto list = coreaudio_list_devices();
  if (!list) return make_unexpected(to_string(list.error()));
  return std::move(*list);
}

DuplexResult CoreAudioBackend::open_duplex(std::optional<std::string> microphone_key,
                                           std::optional<std::string> speaker_key, uint64_t slice_frames,
                                           uint32_t rate) {
  if (nothing_to_open(microphone_key, true) || nothing_to_open(speaker_key, false)) {
    return {make_unexpected(AudioError::no_device()), make_unexpected(AudioError::no_device())};
  }
  auto open = audio_unit_start(UnitMode::Duplex, std::move(speaker_key), std::move(microphone_key), slice_frames, rate,
                               system_echo_cancellation_);
  if (!open) {
    return {make_unexpected(AudioError::refused(open.error())), make_unexpected(AudioError::refused(open.error()))};
  }
  return {make_capture_device(*open), make_playback_device(*open)};
}

CaptureResult CoreAudioBackend::open_microphone(std::optional<std::string> key, uint64_t slice_frames, uint32_t rate) {
  DuplexResult both = open_duplex(std::move(key), std::nullopt, slice_frames, rate);
  both.playback = make_unexpected(AudioError::no_device());  // released now; the unit lives on with the capture side
  return std::move(both.capture);
}

PlaybackResult CoreAudioBackend::open_output(std::optional<std::string> key, uint64_t slice_frames, uint32_t rate) {
  if (nothing_to_open(key, false)) return make_unexpected(AudioError::no_device());
  auto open = audio_unit_start(UnitMode::OutputOnly, std::move(key), std::nullopt, slice_frames, rate, false);
  if (!open) return make_unexpected(AudioError::refused(open.error()));
  return make_playback_device(*open);
}

PlaybackResult CoreAudioBackend::open_speaker(std::optional<std::string> key, uint64_t slice_frames, uint32_t rate) {
  return open_output(std::move(key), slice_frames, rate);
}

PlaybackResult CoreAudioBackend::open_ringer(std::optional<std::string> key, uint64_t slice_frames, uint32_t rate) {
  return open_output(std::move(key), slice_frames, rate);
}

bool CoreAudioBackend::finds_nothing_to_open(const std::optional<std::string>& microphone_key,
                                             const std::optional<std::string>& speaker_key) {
  return nothing_to_open(microphone_key, true) || nothing_to_open(speaker_key, false);
}

std::shared_ptr<const TimeConstraintHook> CoreAudioBackend::time_constraint_hook() const {
  return std::make_shared<const TimeConstraintHook>([] { return coreaudio_set_time_constraint(); });
}

}  // namespace tovrek::audio
