// The engine's device list and the opens launched on probe threads. The list keeps one
// row per device key ever reported, with an id that stays with the key, so a device that
// is unplugged and plugged in again keeps its id and a saved selection still names it.
#include "tovrek-audio/audio_engine.hpp"
#include "tovrek-audio/pump.hpp"
#include "tovrek-audio/probe_call.hpp"

namespace tovrek::audio {

void AudioEngine::merge_devices(std::vector<PlatformDevice> listing) {
  for (auto& row : devices_) {
    row.present = false;
    row.default_input = false;
    row.default_output = false;
  }
  for (auto& d : listing) {
    auto it = std::find_if(devices_.begin(), devices_.end(), [&](const AudioDeviceEntry& e) { return e.key == d.key; });
    if (it == devices_.end()) {
      AudioDeviceEntry e;
      e.key = std::move(d.key);
      e.id = next_device_id_;
      if (next_device_id_ != UINT32_MAX) ++next_device_id_;
      devices_.push_back(std::move(e));
      it = devices_.end() - 1;
    }
    it->name = std::move(d.name);
    it->input_channels = d.input_channels;
    it->output_channels = d.output_channels;
    it->default_input = d.default_input;
    it->default_output = d.default_output;
    it->present = true;
  }
}

bool AudioEngine::probe_and_merge() {
  auto listing = probe_device_list(config_.probe_wait, backend_);
  if (!listing) return false;
  merge_devices(std::move(*listing));
  probed_ = true;
  return true;
}

Result<std::vector<AudioDeviceEntry>, AudioError> AudioEngine::list_now() {
  (void)settle_open();
  auto listing = probe_device_list(config_.probe_wait, backend_);
  if (!listing) return make_unexpected(std::move(listing.error()));
  merge_devices(std::move(*listing));
  probed_ = true;
  follow_selection(false);
  return devices_;
}

Result<std::vector<AudioDeviceEntry>, AudioError> AudioEngine::devices() {
  if (probed_) return devices_;
  return list_now();
}

Result<std::vector<AudioDeviceEntry>, AudioError> AudioEngine::refresh() { return list_now(); }

const AudioDeviceEntry* AudioEngine::entry_with_id(uint32_t id) const {
  for (const auto& e : devices_)
    if (e.id == id) return &e;
  return nullptr;
}

uint32_t AudioEngine::id_of_key(const std::string& key) const {
  for (const auto& e : devices_)
    if (e.key == key) return e.id;
  return 0;
}

std::optional<std::string> AudioEngine::key_for(AudioRole role) const {
  uint32_t id = selected_[index(role)];
  if (id == 0) return std::nullopt;
  const AudioDeviceEntry* e = entry_with_id(id);
  if (e == nullptr || !e->present) return std::nullopt;  // an absent choice opens the default
  return e->key;
}

PlaybackResult AudioEngine::open_output_role(AudioRole role) {
  close_wait();
  auto key = key_for(role);
  uint64_t frames = frames_per_period(config_.device_rate_hz);
  uint32_t rate = config_.device_rate_hz;
  bool echo = config_.system_echo_cancellation;
  return probe_call<PlaybackResult>(
      config_.probe_wait, backend_,
      [=](AudioBackend& b) {
        b.set_system_echo_cancellation(echo);
        return role == AudioRole::Ringer ? b.open_ringer(key, frames, rate) : b.open_speaker(key, frames, rate);
      },
      []() -> PlaybackResult { return make_unexpected(AudioError::timed_out()); });
}

CaptureResult AudioEngine::open_microphone_alone() {
  close_wait();
  auto key = key_for(AudioRole::Microphone);
  uint64_t frames = frames_per_period(config_.device_rate_hz);
  uint32_t rate = config_.device_rate_hz;
  bool echo = config_.system_echo_cancellation;
  return probe_call<CaptureResult>(
      config_.probe_wait, backend_,
      [=](AudioBackend& b) {
        b.set_system_echo_cancellation(echo);
        return b.open_microphone(key, frames, rate);
      },
      []() -> CaptureResult { return make_unexpected(AudioError::timed_out()); });
}

DuplexResult AudioEngine::open_pair() {
  close_wait();
  auto microphone_key = key_for(AudioRole::Microphone);
  auto speaker_key = key_for(AudioRole::Speaker);
  uint64_t frames = frames_per_period(config_.device_rate_hz);
  uint32_t rate = config_.device_rate_hz;
  bool echo = config_.system_echo_cancellation;
  return probe_call<DuplexResult>(
      config_.probe_wait, backend_,
      [=](AudioBackend& b) {
        b.set_system_echo_cancellation(echo);
        return b.open_duplex(microphone_key, speaker_key, frames, rate);
      },
      []() {
        return DuplexResult{make_unexpected(AudioError::timed_out()), make_unexpected(AudioError::timed_out())};
      });
}

}  // namespace tovrek::audio
