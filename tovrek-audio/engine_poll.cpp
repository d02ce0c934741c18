// The engine's share of every stack poll: the open thread's answer (taken without
// blocking), the platform's hot-plug changes, and the pump's reports of gone clients, an
// ended ring and stopped devices. The backend's mutex is only tried, so a platform call
// stuck on another thread never holds the poll; each listing the poll makes waits at most
// the probe wait, and once one is stuck the next ones answer at once.
#include <mutex>

#include "tovrek-audio/audio_engine.hpp"
#include "tovrek-audio/wait_deadline.hpp"

namespace tovrek::audio {

void AudioEngine::poll() {
  if (pending_open_) {
    PendingOpen pending = std::move(*pending_open_);
    pending_open_.reset();
    std::optional<OpenAnswer> answer;
    switch (pending.answer.wait_for(Duration::zero(), answer)) {
      case WaitStatus::Value:
        accept_open_answer(std::move(pending), std::move(*answer));
        spawn_open();
        break;
      case WaitStatus::Disconnected:
        fail_requests(pending.requests, AudioError::refused(kOpenThreadSilentEnd));
        spawn_open();
        break;
      case WaitStatus::TimedOut: {
        // A silent thread keeps its chance: a later answer is still taken.
        bool overdue = std::chrono::steady_clock::now() - pending.launched >=
                       std::chrono::nanoseconds(static_cast<int64_t>(
                           std::min<uint64_t>(config_.probe_wait.as_nanos(), INT64_MAX)));
        if (!pending.timeout_reported && overdue) {
          pending.timeout_reported = true;
          std::vector<OpenRequest> requests = pending.requests;
          pending_open_ = std::move(pending);
          fail_requests(requests, AudioError::timed_out());
        } else {
          pending_open_ = std::move(pending);
        }
        break;
      }
    }
  }
  handle_hotplug();
  if (pump_) handle_pump_reports();
}

void AudioEngine::handle_hotplug() {
  std::vector<HotplugChange> changes;
  {
    std::unique_lock lock(backend_->mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;  // the changes wait in the backend for a later poll
    for (HotplugChange c = backend_->backend->poll_change(); c != HotplugChange::None;
         c = backend_->backend->poll_change())
      changes.push_back(c);
  }
  for (HotplugChange c : changes) {
    if (probe_and_merge()) follow_selection(true);
    switch (c) {
      case HotplugChange::DeviceListChanged:
        queue_event({0, AudioEventKind::DevicesChanged, 0, static_cast<uint8_t>(EventOrigin::Platform)});
        break;
      case HotplugChange::DefaultOutputChanged:
        queue_event({0, AudioEventKind::DefaultChanged, static_cast<uint8_t>(DefaultDirection::Output),
                     static_cast<uint8_t>(EventOrigin::Platform)});
        for (AudioRole r : {AudioRole::Speaker, AudioRole::Ringer})
          if (selected_[index(r)] == 0 && slots_[index(r)].key)
            reopen_role(r, EventOrigin::Platform, AudioEventKind::Opened, role_detail(r), true);
        break;
      case HotplugChange::DefaultInputChanged:
        queue_event({0, AudioEventKind::DefaultChanged, static_cast<uint8_t>(DefaultDirection::Input),
                     static_cast<uint8_t>(EventOrigin::Platform)});
        if (selected_[index(AudioRole::Microphone)] == 0 && slots_[index(AudioRole::Microphone)].key)
          reopen_role(AudioRole::Microphone, EventOrigin::Platform, AudioEventKind::Opened,
                      role_detail(AudioRole::Microphone), true);
        break;
      case HotplugChange::None:
        break;
    }
  }
}

void AudioEngine::handle_pump_reports() {
  for (uint64_t id : pump_->shared->take_gone()) {
    std::erase(attached_, id);
    std::erase_if(pending_clients_, [&](const AttachedClient& p) { return p.first == id; });
  }
  if (pump_->shared->swap_ring_ended()) ringing_ = false;

  // All three reports are taken before any is handled: handling one role of a pair
  // replaces the other's device too. A report about a device that has been replaced or
  // removed since is stale and dropped. So is a pass made before the pump had applied every
  // installation sent: the halves of a pair come in two commands, and a pass between them
  // saw one half only. The pump reports a dead device in every pass, so a later one brings it.
  std::array<bool, 3> lost{};
  std::array<uint32_t, 3> ids{};
  PumpShared::LostPass pass = pump_->shared->take_lost();
  const bool early = pass.installed != device_serials_;
  for (AudioRole role : {AudioRole::Microphone, AudioRole::Speaker, AudioRole::Ringer}) {
    const auto& serial = pass.lost[index(role)];
    const RoleSlot& slot = slots_[index(role)];
    lost[index(role)] = !early && serial && *serial == device_serials_[index(role)];
    ids[index(role)] = slot.key ? id_of_key(*slot.key) : 0;
  }
  for (AudioRole role : {AudioRole::Microphone, AudioRole::Speaker, AudioRole::Ringer}) {
    if (!lost[index(role)]) continue;
    slots_[index(role)] = RoleSlot{};
    // The dead device goes at once, so the pump stops reporting it.
    send_device(role, std::monostate{});
    queue_event(
        {ids[index(role)], AudioEventKind::DeviceLost, role_detail(role), static_cast<uint8_t>(EventOrigin::Platform)});
    if (probe_and_merge()) follow_selection(true);
    // A re-open of the role already queued or under way (its pair's, a followed selection's)
    // replaces the device as well.
    if (!open_pending(role)) reopen_role(role, EventOrigin::Engine, AudioEventKind::Opened, role_detail(role), true);
  }
  if (!config_.manual_activation && attached_.empty() && !ringing_) close_devices(std::nullopt);
}

}  // namespace tovrek::audio
