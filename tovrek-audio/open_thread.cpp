#include "tovrek-audio/open_thread.hpp"

#include <mutex>

#include "tovrek-audio/wait_deadline.hpp"

namespace tovrek::audio {

namespace {

const OpenTarget* first_target(const std::vector<OpenTarget>& targets, AudioRole role) {
  for (const auto& t : targets)
    if (t.role == role) return &t;
  return nullptr;
}

std::optional<std::string> key_of(const OpenTarget* t) { return t ? t->key : std::nullopt; }

}  // namespace

void audio_engine_open_thread_body(OpenThreadInput in) {
  WaitDeadline deadline = WaitDeadline::after(in.probe_wait);
  for (const auto& t : in.closing) (void)t->wait_for(deadline.remaining());
  in.closing.clear();
  if (in.sync) {
    std::optional<std::monostate> reply;
    (void)in.sync->wait_for(kSyncWait, reply);
    in.sync.reset();
  }

  {
    OpenAnswer answer;
    {
      std::lock_guard lock(in.backend->mutex);
      AudioBackend& b = *in.backend->backend;
      b.set_system_echo_cancellation(in.system_echo_cancellation);
      const OpenTarget* mic = first_target(in.targets, AudioRole::Microphone);
      const OpenTarget* speaker = first_target(in.targets, AudioRole::Speaker);
      const OpenTarget* ringer = first_target(in.targets, AudioRole::Ringer);
      if (in.paired) {
        DuplexResult both = b.open_duplex(key_of(mic), key_of(speaker), in.slice_frames, in.rate);
        answer.results.push_back({AudioRole::Microphone, device_answer(std::move(both.capture))});
        answer.results.push_back({AudioRole::Speaker, device_answer(std::move(both.playback))});
      } else {
        if (mic)
          answer.results.push_back(
              {AudioRole::Microphone, device_answer(b.open_microphone(mic->key, in.slice_frames, in.rate))});
        if (speaker)
          answer.results.push_back(
              {AudioRole::Speaker, device_answer(b.open_speaker(speaker->key, in.slice_frames, in.rate))});
      }
      if (ringer)
        answer.results.push_back(
            {AudioRole::Ringer, device_answer(b.open_ringer(ringer->key, in.slice_frames, in.rate))});
      if (auto list = b.list_devices()) answer.devices = std::move(*list);
    }
    // When the engine let go of the receiving end, the answer comes back and closes here.
    std::optional<OpenAnswer> unclaimed = in.answer.send(std::move(answer));
  }
  in.token->finish();
}

}  // namespace tovrek::audio
