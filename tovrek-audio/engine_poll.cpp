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
        queue_event({0, AudioEventKind::DevicesChanged, 0, 0});
        break;
      case HotplugChange::DefaultOutputChanged:
        queue_event({0, AudioEventKind::DefaultChanged, 1, 0});
        if (selected_[1] == 0 && slots_[1].key) reopen_role(AudioRole::Speaker, 0, AudioEventKind::Opened, 1, true);
        if (selected_[2] == 0 && slots_[2].key) reopen_role(AudioRole::Ringer, 0, AudioEventKind::Opened, 2, true);
        break;
      case HotplugChange::DefaultInputChanged:
        queue_event({0, AudioEventKind::DefaultChanged, 0, 0});
        if (selected_[0] == 0 && slots_[0].key)
          reopen_role(AudioRole::Microphone, 0, AudioEventKind::Opened, 0, true);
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

  // Ids and open slots as they stand before any loss is handled: re-opening one role of a
  // pair clears the other's slot too.
  std::array<uint32_t, 3> ids{};
  std::array<bool, 3> was_open{};
  for (size_t r = 0; r < 3; ++r) {
    was_open[r] = slots_[r].key.has_value();
    ids[r] = was_open[r] ? id_of_key(*slots_[r].key) : 0;
  }
  for (AudioRole role : {AudioRole::Microphone, AudioRole::Speaker, AudioRole::Ringer}) {
    if (!pump_ || !pump_->shared->swap_lost(role)) continue;
    // The pump raises the flag every tick until the dead device is replaced: a loss whose
    // re-open is already on its way was reported before.
    if (!was_open[index(role)] && open_pending(role)) continue;
    slots_[index(role)] = RoleSlot{};
    queue_event({ids[index(role)], AudioEventKind::DeviceLost, static_cast<uint8_t>(role), 0});
    if (probe_and_merge()) follow_selection(true);
    if (!open_pending(role)) reopen_role(role, 1, AudioEventKind::Opened, static_cast<uint8_t>(role), true);
  }
  if (!config_.manual_activation && attached_.empty() && !ringing_) close_devices(std::nullopt);
}

}  // namespace tovrek::audio
