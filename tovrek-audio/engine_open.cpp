// Handing roles to the device-opening thread and taking its answer. One open thread is in
// flight at most; requests that arrive meanwhile wait, one per role, and start as soon as
// the answer (or the thread's end) has been taken.
#include <system_error>
#include <thread>

#include "tovrek-audio/audio_engine.hpp"
#include "tovrek-audio/pump.hpp"
#include "tovrek-audio/thread_name.hpp"
#include "tovrek-audio/wait_deadline.hpp"

namespace tovrek::audio {

void AudioEngine::request_open(const std::vector<OpenRequest>& requests) {
  for (const auto& r : requests) {
    std::erase_if(open_requests_, [&](const OpenRequest& q) { return q.role == r.role; });
    open_requests_.push_back(r);
  }
  if (!pending_open_) spawn_open();
}

void AudioEngine::spawn_open() {
  if (!pump_) {
    open_requests_.clear();
    return;
  }
  if (open_requests_.empty()) return;
  std::vector<OpenRequest> requests = std::exchange(open_requests_, {});
  auto names = [&](AudioRole role) {
    return std::any_of(requests.begin(), requests.end(), [&](const OpenRequest& r) { return r.role == role; });
  };
  bool paired = false;
  std::optional<SyncChannel::Receiver> sync;
  if (pairs_microphone_and_speaker_ && (names(AudioRole::Microphone) || names(AudioRole::Speaker))) {
    const EventOrigin origin = requests.front().origin;
    if (!names(AudioRole::Microphone))
      requests.push_back({origin, AudioRole::Microphone, AudioEventKind::Opened, role_detail(AudioRole::Microphone)});
    if (!names(AudioRole::Speaker))
      requests.push_back({origin, AudioRole::Speaker, AudioEventKind::Opened, role_detail(AudioRole::Speaker)});
    slots_[index(AudioRole::Microphone)] = RoleSlot{};
    slots_[index(AudioRole::Speaker)] = RoleSlot{};
    send_device(AudioRole::Microphone, std::monostate{});
    send_device(AudioRole::Speaker, std::monostate{});
    auto [reply, wait] = SyncChannel::make();
    send(PumpCommand{PumpCommand::Sync{std::move(reply)}});
    sync.emplace(std::move(wait));
    paired = true;
  } else {
    paired = names(AudioRole::Microphone) && names(AudioRole::Speaker);
  }

  auto [answer_sender, answer_receiver] = OpenAnswerChannel::make();
  OpenThreadInput input(std::move(answer_sender));
  for (const auto& r : requests) {
    const AudioRole role = r.role;
    input.targets.push_back({role, key_for(role)});
  }
  std::erase_if(close_tokens_, [](const SharedCloseToken& t) { return t->done(); });
  input.closing = close_tokens_;
  auto token = std::make_shared<CloseToken>();
  input.sync = std::move(sync);
  input.probe_wait = config_.probe_wait;
  input.backend = backend_;
  input.token = token;
  input.slice_frames = frames_per_period(config_.device_rate_hz);
  input.rate = config_.device_rate_hz;
  input.paired = paired;
  input.system_echo_cancellation = config_.system_echo_cancellation;
  try {
    std::thread thread(
        [input = std::move(input)]() mutable {
          (void)name_current_thread(kOpenThreadName);
          audio_engine_open_thread_body(std::move(input));
        });
    thread.detach();
  } catch (const std::system_error&) {
    for (const auto& r : requests)
      (void)install_device(r.role, make_unexpected(AudioError::refused(kOpenThreadStartRefusal)), r.origin, r.change,
                           r.detail, true);
    return;
  }
  pending_open_ = PendingOpen{std::move(answer_receiver), std::move(requests), std::chrono::steady_clock::now(), token,
                              pump_epoch_, false};
}

bool AudioEngine::settle_open() {
  while (pending_open_) {
    PendingOpen pending = std::move(*pending_open_);
    pending_open_.reset();
    std::optional<OpenAnswer> answer;
    switch (pending.answer.wait_for(config_.probe_wait, answer)) {
      case WaitStatus::Value:
        accept_open_answer(std::move(pending), std::move(*answer));
        break;
      case WaitStatus::Disconnected:
        fail_requests(pending.requests, AudioError::refused(kOpenThreadSilentEnd));
        break;
      case WaitStatus::TimedOut:
        pending_open_ = std::move(pending);
        return false;
    }
    spawn_open();
  }
  return true;
}

void AudioEngine::accept_open_answer(PendingOpen pending, OpenAnswer answer) {
  if (!pump_ || pending.pump_epoch != pump_epoch_) {
    close_on_thread(std::move(answer));  // stale: launched under an earlier pump
    return;
  }
  if (answer.devices) {
    merge_devices(std::move(*answer.devices));
    probed_ = true;
  }
  for (auto& opened : answer.results) {
    OpenRequest how{EventOrigin::Engine, opened.role, AudioEventKind::Opened, role_detail(opened.role)};
    for (const auto& r : pending.requests) {
      if (r.role == opened.role) {
        how = r;
        break;
      }
    }
    (void)install_device(opened.role, std::move(opened.result), how.origin, how.change, how.detail, true);
  }
}

void AudioEngine::fail_requests(const std::vector<OpenRequest>& requests, const AudioError& error) {
  for (const auto& r : requests)
    (void)install_device(r.role, make_unexpected(error), r.origin, r.change, r.detail, true);
}

}  // namespace tovrek::audio
