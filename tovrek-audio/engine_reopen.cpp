// How a role comes to run on a device and moves to another: installing an open's answer
// into the role's slot and the pump, re-opening a role at once or through the
// device-opening thread, the ringer's own device, and following the selections.
#include <type_traits>

#include "tovrek-audio/audio_engine.hpp"

namespace tovrek::audio {

Result<void, AudioError> AudioEngine::install_device(AudioRole role, DeviceAnswer answer, EventOrigin origin,
                                                     AudioEventKind change, uint8_t detail, bool skip_listing) {
  const auto origin_bit = static_cast<uint8_t>(origin);
  if (!answer) {
    slots_[index(role)] = RoleSlot{};
    send_device(role, std::monostate{});
    queue_event({0, AudioEventKind::OpenFailed, role_detail(role), origin_bit});
    return make_unexpected(std::move(answer.error()));
  }
  const EngineGain& g = gains_[direction_of(role)];
  RoleSlot slot;
  std::visit(
      [&](auto& device) {
        slot.key = device->device_key();
        slot.meter = device->meter();
        slot.latency = device->delay();
        if constexpr (std::is_same_v<std::decay_t<decltype(device)>, std::unique_ptr<CaptureDevice>>)
          slot.echo_cancelling = device->system_echo_cancellation();
        DeviceFormat f = device->format();
        slot.frames = f.slice_frames;
        slot.rate = f.rate;
      },
      *answer);
  slot.meter->set_gain(g.gain);
  slot.meter->set_muted(g.muted);
  if (!skip_listing && id_of_key(*slot.key) == 0) {
    // A default device opened before the list knew it gets its id from a listing made now.
    if (probe_and_merge()) follow_selection(false);
  }
  uint32_t id = id_of_key(*slot.key);
  slots_[index(role)] = std::move(slot);
  if (pump_) {
    std::visit([&](auto& device) { send_device(role, PumpCommand::Device(std::move(device))); }, *answer);
  }
  queue_event({id, change, detail, origin_bit});
  return {};  // without a pump the device closes here, with the answer
}

void AudioEngine::reopen_role(AudioRole role, EventOrigin origin, AudioEventKind change, uint8_t detail,
                              bool deferred) {
  if (!pump_) return;
  if (deferred) {
    std::vector<OpenRequest> requests;
    if (role != AudioRole::Ringer) requests.push_back({origin, role, change, detail});
    if (role != AudioRole::Microphone) {
      if (distinct_ringer_selected()) {
        if (role == AudioRole::Ringer) {
          requests.push_back({origin, AudioRole::Ringer, change, detail});
        } else {
          requests.push_back({origin, AudioRole::Ringer, AudioEventKind::Opened, role_detail(AudioRole::Ringer)});
        }
      } else {
        close_ringer();
      }
    }
    request_open(requests);
    return;
  }
  if (role == AudioRole::Ringer) {
    reopen_ringer(origin);
    return;
  }
  auto own = [&](AudioRole r) {
    return r == role ? std::pair{change, detail} : std::pair{AudioEventKind::Opened, role_detail(r)};
  };
  if (pairs_microphone_and_speaker_) {
    // The one voice-processing unit the pair shares is released before a new one opens.
    send_device(AudioRole::Microphone, std::monostate{});
    send_device(AudioRole::Speaker, std::monostate{});
    sync_pump();
    slots_[index(AudioRole::Microphone)] = RoleSlot{};
    slots_[index(AudioRole::Speaker)] = RoleSlot{};
    DuplexResult pair = open_pair();
    auto [mic_change, mic_detail] = own(AudioRole::Microphone);
    (void)install_device(AudioRole::Microphone, device_answer(std::move(pair.capture)), origin, mic_change, mic_detail,
                         false);
    auto [spk_change, spk_detail] = own(AudioRole::Speaker);
    (void)install_device(AudioRole::Speaker, device_answer(std::move(pair.playback)), origin, spk_change, spk_detail,
                         false);
    if (role == AudioRole::Speaker) reopen_ringer(origin);
    return;
  }
  if (role == AudioRole::Microphone) {
    (void)install_device(role, device_answer(open_microphone_alone()), origin, change, detail, false);
    return;
  }
  (void)install_device(role, device_answer(open_output_role(AudioRole::Speaker)), origin, change, detail, false);
  reopen_ringer(origin);
}

void AudioEngine::reopen_ringer(EventOrigin origin) {
  if (!distinct_ringer_selected()) {
    close_ringer();
    return;
  }
  (void)install_device(AudioRole::Ringer, device_answer(open_output_role(AudioRole::Ringer)), origin,
                       AudioEventKind::Opened, role_detail(AudioRole::Ringer), false);
}

bool AudioEngine::open_pending(AudioRole role) const {
  auto names = [&](const OpenRequest& r) { return r.role == role; };
  if (std::any_of(open_requests_.begin(), open_requests_.end(), names)) return true;
  return pending_open_ && std::any_of(pending_open_->requests.begin(), pending_open_->requests.end(), names);
}

void AudioEngine::follow_selection(bool deferred) {
  if (!pump_) return;
  for (AudioRole role : {AudioRole::Microphone, AudioRole::Speaker, AudioRole::Ringer}) {
    uint32_t id = selected_[index(role)];
    if (id == 0) continue;
    const AudioDeviceEntry* e = entry_with_id(id);
    if (e == nullptr || !e->present) continue;
    if (slots_[index(role)].key == e->key) continue;
    if (deferred && open_pending(role)) continue;
    reopen_role(role, EventOrigin::Engine, AudioEventKind::Opened, role_detail(role), deferred);
  }
}

}  // namespace tovrek::audio
