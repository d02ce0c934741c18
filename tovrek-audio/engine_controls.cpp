// What the audio exports steer: the device of each role, the engine-wide and per-id gains,
// mutes and levels, ringing, and the platform's echo cancellation. None of these calls the
// platform on the caller's thread; device changes go through the re-open and close paths.
#include "tovrek-audio/audio_engine.hpp"

namespace tovrek::audio {

SelectOutcome AudioEngine::select(AudioRole role, uint32_t id) {
  if (id != 0) {
    const AudioDeviceEntry* e = entry_with_id(id);
    if (e == nullptr) return SelectOutcome::NoSuchDevice;
    uint32_t channels = role == AudioRole::Microphone ? e->input_channels : e->output_channels;
    if (channels == 0) return SelectOutcome::NoChannels;
    if (!e->present) return SelectOutcome::NotPresent;
    if (!takes_explicit_device(role)) return SelectOutcome::NoExplicitDevice;
  }
  uint32_t& selected = selected_[index(role)];
  if (selected == id) return SelectOutcome::Accepted;
  selected = id;
  if (pump_) {
    (void)settle_open();
    reopen_role(role, EventOrigin::Engine, AudioEventKind::SelectionChanged, role_detail(role), false);
  } else {
    queue_event({id, AudioEventKind::SelectionChanged, role_detail(role), static_cast<uint8_t>(EventOrigin::Engine)});
  }
  return SelectOutcome::Accepted;
}

uint32_t AudioEngine::running_device(AudioRole role) const {
  const RoleSlot& slot = slots_[index(role)];
  return slot.key ? id_of_key(*slot.key) : 0;
}

uint16_t AudioEngine::level(uint8_t direction) const {
  const RoleSlot& slot = slots_[direction == 0 ? 0 : 1];
  return slot.key && slot.meter ? slot.meter->level() : 0;
}

void AudioEngine::apply_direction_gain(uint8_t direction) {
  const EngineGain& g = gains_[direction];
  auto apply = [&](const RoleSlot& slot) {
    if (!slot.key || !slot.meter) return;
    slot.meter->set_gain(g.gain);
    slot.meter->set_muted(g.muted);
  };
  if (direction == 0) {
    apply(slots_[index(AudioRole::Microphone)]);
  } else {
    apply(slots_[index(AudioRole::Speaker)]);
    apply(slots_[index(AudioRole::Ringer)]);
  }
}

void AudioEngine::set_gain(uint8_t direction, uint16_t gain) {
  gains_[direction].gain = gain;
  apply_direction_gain(direction);
}

void AudioEngine::set_muted(uint8_t direction, bool muted) {
  gains_[direction].muted = muted;
  apply_direction_gain(direction);
}

const SharedGainMeter* AudioEngine::call_meter(uint64_t id, uint8_t direction) const {
  auto it = meters_.find(id);
  if (it == meters_.end()) return nullptr;
  return direction == 0 ? &it->second.send : &it->second.receive;
}

std::optional<uint16_t> AudioEngine::call_level(uint64_t id, uint8_t direction) const {
  const SharedGainMeter* m = call_meter(id, direction);
  if (m == nullptr) return std::nullopt;
  return (*m)->level();
}

std::optional<uint16_t> AudioEngine::call_gain(uint64_t id, uint8_t direction) const {
  const SharedGainMeter* m = call_meter(id, direction);
  if (m == nullptr) return std::nullopt;
  return (*m)->gain();
}

uint8_t AudioEngine::call_muted(uint64_t id, uint8_t direction) const {
  const SharedGainMeter* m = call_meter(id, direction);
  if (m == nullptr) return 2;
  return (*m)->muted() ? 1 : 0;
}

bool AudioEngine::call_set_gain(uint64_t id, uint8_t direction, uint16_t gain) {
  const SharedGainMeter* m = call_meter(id, direction);
  if (m == nullptr) return false;
  (*m)->set_gain(gain);
  return true;
}

bool AudioEngine::call_set_muted(uint64_t id, uint8_t direction, bool muted) {
  const SharedGainMeter* m = call_meter(id, direction);
  if (m == nullptr) return false;
  (*m)->set_muted(muted);
  return true;
}

std::optional<MeterPair> AudioEngine::call_meters(uint64_t id) const {
  auto it = meters_.find(id);
  if (it == meters_.end()) return std::nullopt;
  return it->second;
}

Result<void, AudioError> AudioEngine::ring(std::vector<int16_t> tone, uint32_t rate, bool repeat) {
  ringing_ = true;
  Result<void, AudioError> result;
  if (!pump_ && !config_.manual_activation) result = open_devices();
  if (pump_) {
    auto samples = std::make_shared<const std::vector<int16_t>>(std::move(tone));
    send(PumpCommand{PumpCommand::Ring{std::move(samples), rate, repeat ? 1u : 0u}});
  }
  return result;  // without a pump the tone is dropped and `ringing` stays set
}

void AudioEngine::stop_ringing() {
  ringing_ = false;
  send(PumpCommand{PumpCommand::StopRinging{}});
  if (!config_.manual_activation && attached_.empty()) close_devices(std::nullopt);
}

void AudioEngine::set_system_echo_cancellation(bool on) {
  if (on == config_.system_echo_cancellation) return;
  config_.system_echo_cancellation = on;  // every later open hands it to the backend
  if (!pump_) return;
  (void)settle_open();
  if (!pairs_microphone_and_speaker_)
    reopen_role(AudioRole::Microphone, EventOrigin::Engine, AudioEventKind::Opened, role_detail(AudioRole::Microphone),
                false);
  reopen_role(AudioRole::Speaker, EventOrigin::Engine, AudioEventKind::Opened, role_detail(AudioRole::Speaker), false);
}

}  // namespace tovrek::audio
